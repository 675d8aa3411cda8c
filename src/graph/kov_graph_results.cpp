/*
 * kov_graph_results.cpp: what a graph call hands back besides the image:
 * the result lines of kov_graph (the image info, then the PRINT texts) as
 * a malloc'ed array, and the info list of kov_graph_v (the layout keys,
 * the texts, the legend coordinates and, for "-", the image itself).
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graph/kov_graph_steps.h"
#include "kov.h"

namespace {

/* A malloc'ed copy, or null. */
char *dup_string(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

/* Appends one entry to the list whose last entry is *tail; false when out of
 * memory (the key is released). */
bool push(kov_info_t **head, kov_info_t **tail, char *key, kov_info_type_t type,
          kov_infoval_t value) {
    if (key == nullptr) return false;
    kov_info_t *next = kov_info_push(*tail, key, type, value);
    if (next == nullptr) {
        std::free(key);
        return false;
    }
    if (*head == nullptr) *head = next;
    *tail = next;
    return true;
}

bool push_cnt(kov_info_t **head, kov_info_t **tail, const char *key, unsigned long v) {
    kov_infoval_t val;
    val.cnt = v;
    return push(head, tail, sprintf_alloc("%s", key), KOV_INFO_CNT, val);
}

bool push_val(kov_info_t **head, kov_info_t **tail, const char *key, double v) {
    kov_infoval_t val;
    val.val = v;
    return push(head, tail, sprintf_alloc("%s", key), KOV_INFO_VAL, val);
}

bool push_str(kov_info_t **head, kov_info_t **tail, char *key, const std::string &s) {
    kov_infoval_t val;
    val.str = const_cast<char *>(s.c_str());
    return push(head, tail, key, KOV_INFO_STR, val);
}

} // namespace

void gr_free_lines(char **lines) {
    if (lines == nullptr) return;
    for (char **p = lines; *p != nullptr; ++p)
        std::free(*p);
    std::free(lines);
}

/* The result lines (image info, then PRINT texts) as a null-terminated
 * malloc'ed array; null when there are none.  *ok false when out of
 * memory. */
char **gr_result_lines(const gr_result_t &res, bool *ok) {
    *ok = true;
    std::vector<const std::string *> lines;
    if (res.has_imginfo) lines.push_back(&res.imginfo);
    for (const std::string &p : res.prints)
        lines.push_back(&p);
    if (lines.empty()) return nullptr;
    char **out = static_cast<char **>(std::calloc(lines.size() + 1, sizeof(char *)));
    if (out == nullptr) {
        *ok = false;
        return nullptr;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        out[i] = dup_string(*lines[i]);
        if (out[i] == nullptr) {
            gr_free_lines(out);
            *ok = false;
            return nullptr;
        }
    }
    return out;
}

/* The graphv list; null when out of memory. */
kov_info_t *gr_info_list(const gr_result_t &res, bool with_image) {
    kov_info_t *head = nullptr, *tail = nullptr;
    bool ok =
        push_cnt(&head, &tail, "graph_left", static_cast<unsigned long>(res.graph_left)) &&
        push_cnt(&head, &tail, "graph_top", static_cast<unsigned long>(res.graph_top)) &&
        push_cnt(&head, &tail, "graph_width", static_cast<unsigned long>(res.graph_width)) &&
        push_cnt(&head, &tail, "graph_height", static_cast<unsigned long>(res.graph_height)) &&
        push_cnt(&head, &tail, "image_width", static_cast<unsigned long>(res.width)) &&
        push_cnt(&head, &tail, "image_height", static_cast<unsigned long>(res.height)) &&
        push_cnt(&head, &tail, "graph_start", static_cast<unsigned long>(res.start)) &&
        push_cnt(&head, &tail, "graph_end", static_cast<unsigned long>(res.end)) &&
        push_val(&head, &tail, "value_min", res.value_min) &&
        push_val(&head, &tail, "value_max", res.value_max);
    if (ok && res.has_imginfo)
        ok = push_str(&head, &tail, sprintf_alloc("image_info"), res.imginfo);
    for (size_t i = 0; ok && i < res.prints.size(); ++i)
        ok = push_str(&head, &tail, sprintf_alloc("print[%zu]", i), res.prints[i]);
    for (size_t i = 0; ok && i < res.legends.size(); ++i)
        ok = push_str(&head, &tail, sprintf_alloc("legend[%zu]", i), res.legends[i]) &&
             push_str(&head, &tail, sprintf_alloc("coords[%zu]", i), res.coords[i]);
    if (ok && with_image) {
        kov_infoval_t val;
        val.blob.size = res.image.size();
        val.blob.ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(res.image.data()));
        ok = push(&head, &tail, sprintf_alloc("image"), KOV_INFO_BLO, val);
    }
    if (!ok) {
        kov_info_free(head);
        return nullptr;
    }
    return head;
}
