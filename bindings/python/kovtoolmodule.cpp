/*
 * kovtoolmodule.cpp: the Python module kovtool.  Each function turns its
 * positional arguments (strings, or lists of strings) into the argument
 * vector of one library operation, with the function's name in slot 0, calls
 * libkov and converts the result into Python values.  A library failure
 * raises kovtool.error with the message of the error context, which is
 * cleared afterwards; bad arguments raise TypeError before any call.
 *
 * Exports only PyInit_kovtool.  libkov is for one thread at a time, and the
 * interpreter lock is held across every call, so calls never overlap.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kov.h"
#include "kov_version.h"

namespace {

PyObject *kov_error_class = nullptr;

/* An owned reference, released at the end of its scope unless handed on
 * with release(). */
class PyRef {
  public:
    explicit PyRef(PyObject *obj = nullptr) : obj_(obj) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { Py_XDECREF(obj_); }
    PyObject *get() const { return obj_; }
    /* Takes obj over, releasing what was held before. */
    void reset(PyObject *obj = nullptr) {
        Py_XDECREF(obj_);
        obj_ = obj;
    }
    PyObject *release() {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    explicit operator bool() const { return obj_ != nullptr; }

  private:
    PyObject *obj_;
};

/* The argument vector of one call: the words and the char * vector that
 * the library reads (it may permute the pointers, never the texts' owners). */
struct ArgVector {
    std::vector<std::string> words;
    std::vector<char *> argv;

    int argc() const { return static_cast<int>(words.size()); }
    char **data() {
        argv.clear();
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return argv.data();
    }
};

/* Appends the text of a str to words.  False with a Python exception set
 * when the text cannot be encoded or holds a NUL character (which would
 * silently cut the word short). */
bool append_word(PyObject *str, std::vector<std::string> &words) {
    Py_ssize_t len = 0;
    const char *text = PyUnicode_AsUTF8AndSize(str, &len);
    if (text == nullptr) return false;
    if (std::strlen(text) != static_cast<size_t>(len)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in argument");
        return false;
    }
    words.emplace_back(text, static_cast<size_t>(len));
    return true;
}

/* Builds the vector for function `name` from its positional arguments: a
 * str gives one word, a list of str one word per element.  False with
 * TypeError (or the encoding error) set otherwise. */
bool build_vector(const char *name, PyObject *args, ArgVector &vec) {
    vec.words.emplace_back(name);
    const Py_ssize_t nargs = PyTuple_Size(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject *arg = PyTuple_GET_ITEM(args, i);
        if (PyUnicode_Check(arg)) {
            if (!append_word(arg, vec.words)) return false;
        } else if (PyList_Check(arg)) {
            const Py_ssize_t n = PyList_Size(arg);
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject *elem = PyList_GET_ITEM(arg, j);
                if (!PyUnicode_Check(elem)) {
                    PyErr_Format(PyExc_TypeError, "element %d in argument %d must be string",
                                 static_cast<int>(j), static_cast<int>(i));
                    return false;
                }
                if (!append_word(elem, vec.words)) return false;
            }
        } else {
            PyErr_Format(PyExc_TypeError, "argument %d must be string or list of strings",
                         static_cast<int>(i));
            return false;
        }
    }
    /* getopt state is process-wide: every call scans its vector afresh. */
    optind = 0;
    opterr = 0;
    kov_clear_error();
    return true;
}

/* Raises kovtool.error with the message of the error context (taken as
 * text, never as a format) and clears the context.  Returns null. */
PyObject *raise_kov_error() {
    PyErr_SetString(kov_error_class, kov_get_error());
    kov_clear_error();
    return nullptr;
}

/* A library string as str; bytes that are not UTF-8 survive as escapes. */
PyObject *text_value(const char *text) {
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)),
                                "surrogateescape");
}

/* A stored value: float, None for an unknown (NaN) value. */
PyObject *value_or_none(double v) {
    if (std::isnan(v)) Py_RETURN_NONE;
    return PyFloat_FromDouble(v);
}

/* Number of rows of a fetch or export block: (end - start) / step, none
 * when the range is empty or the step is 0 (never a wrapped count that
 * would read past the block). */
unsigned long block_rows(time_t start, time_t end, unsigned long step) {
    if (step == 0 || end <= start) return 0;
    return static_cast<unsigned long>(end - start) / step;
}

/* Converts an info list into a dict (later duplicate keys replace earlier
 * ones) and frees the list, whatever happens. */
PyObject *info_to_dict(kov_info_t *info) {
    PyRef dict(PyDict_New());
    for (const kov_info_t *e = info; dict && e != nullptr; e = e->next) {
        PyRef value;
        switch (e->type) {
        case KOV_INFO_VAL:
            value.reset(value_or_none(e->value.val));
            break;
        case KOV_INFO_CNT:
            value.reset(PyLong_FromUnsignedLong(e->value.cnt));
            break;
        case KOV_INFO_STR:
            value.reset(text_value(e->value.str));
            break;
        case KOV_INFO_INT:
            value.reset(PyLong_FromLong(e->value.intval));
            break;
        case KOV_INFO_BLO:
            value.reset(PyBytes_FromStringAndSize(reinterpret_cast<char *>(e->value.blob.ptr),
                                                  static_cast<Py_ssize_t>(e->value.blob.size)));
            break;
        default:
            continue;
        }
        if (!value || PyDict_SetItemString(dict.get(), e->key, value.get()) != 0) {
            dict.reset();
        }
    }
    kov_info_free(info);
    return dict.release();
}

/* Frees a library array of count strings and the array. */
void free_strings(char **strings, unsigned long count) {
    if (strings == nullptr) return;
    for (unsigned long i = 0; i < count; ++i)
        kov_freemem(strings[i]);
    kov_freemem(strings);
}

/* Operations whose result is an int, -1 on failure: None on success. */
PyObject *call_status(const char *name, int (*op)(int, char **), PyObject *args) {
    ArgVector vec;
    if (!build_vector(name, args, vec)) return nullptr;
    if (op(vec.argc(), vec.data()) == -1) return raise_kov_error();
    Py_RETURN_NONE;
}

/* Operations returning an info list, null on failure: a dict. */
PyObject *call_info(const char *name, kov_info_t *(*op)(int, char **), PyObject *args) {
    ArgVector vec;
    if (!build_vector(name, args, vec)) return nullptr;
    kov_info_t *info = op(vec.argc(), vec.data());
    if (info == nullptr) return raise_kov_error();
    return info_to_dict(info);
}

/* first and last: the time as an int.  The whole time_t is handed on, so
 * times after 2038 come back right; failure is the library's -1. */
PyObject *call_time(const char *name, time_t (*op)(int, char **), PyObject *args) {
    ArgVector vec;
    if (!build_vector(name, args, vec)) return nullptr;
    const time_t t = op(vec.argc(), vec.data());
    if (t == -1) return raise_kov_error();
    return PyLong_FromLongLong(static_cast<long long>(t));
}

PyObject *py_create(PyObject *, PyObject *args) {
    return call_status("create", kov_create, args);
}
PyObject *py_update(PyObject *, PyObject *args) {
    return call_status("update", kov_update, args);
}
PyObject *py_tune(PyObject *, PyObject *args) {
    return call_status("tune", kov_tune, args);
}
PyObject *py_resize(PyObject *, PyObject *args) {
    return call_status("resize", kov_resize, args);
}
PyObject *py_first(PyObject *, PyObject *args) {
    return call_time("first", kov_first, args);
}
PyObject *py_last(PyObject *, PyObject *args) {
    return call_time("last", kov_last, args);
}
PyObject *py_info(PyObject *, PyObject *args) {
    return call_info("info", kov_info, args);
}
PyObject *py_updatev(PyObject *, PyObject *args) {
    return call_info("updatev", kov_update_v, args);
}
PyObject *py_graphv(PyObject *, PyObject *args) {
    return call_info("graphv", kov_graph_v, args);
}

/* flushcached fails on any non-zero result, with whatever the context holds. */
PyObject *py_flushcached(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("flushcached", args, vec)) return nullptr;
    if (kov_flushcached(vec.argc(), vec.data()) != 0) return raise_kov_error();
    Py_RETURN_NONE;
}

/* A block of rows × columns doubles as a list of tuples of floats (None
 * for unknown values); null with the Python error set. */
PyObject *row_tuples(const double *data, unsigned long rows, unsigned long cols) {
    PyRef row_list(PyList_New(static_cast<Py_ssize_t>(rows)));
    bool ok = static_cast<bool>(row_list);
    for (unsigned long r = 0; ok && r < rows; ++r) {
        PyObject *row = PyTuple_New(static_cast<Py_ssize_t>(cols));
        ok = row != nullptr;
        if (ok) PyList_SET_ITEM(row_list.get(), r, row);
        for (unsigned long c = 0; ok && c < cols; ++c) {
            PyObject *v = value_or_none(data[r * cols + c]);
            ok = v != nullptr;
            if (ok) PyTuple_SET_ITEM(row, c, v);
        }
    }
    return ok ? row_list.release() : nullptr;
}

/* A library array of strings as a tuple of str; null with the error set. */
PyObject *text_tuple(char **texts, unsigned long count) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (unsigned long i = 0; tuple && i < count; ++i) {
        PyObject *t = text_value(texts[i]);
        if (t == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), i, t);
    }
    return tuple.release();
}

/* A fetch or export block as ((start, end, step), names, rows); the
 * library's names and data are released whatever happens. */
PyObject *block_result(time_t start, time_t end, unsigned long step, unsigned long cols,
                       char **names, double *data) {
    const unsigned long rows = block_rows(start, end, step);
    PyRef range(
        Py_BuildValue("(LLk)", static_cast<long long>(start), static_cast<long long>(end), step));
    PyRef name_tuple(text_tuple(names, cols));
    PyRef row_list(row_tuples(data, rows, cols));
    free_strings(names, cols);
    kov_freemem(data);
    if (!range || !name_tuple || !row_list) return nullptr;
    return PyTuple_Pack(3, range.get(), name_tuple.get(), row_list.get());
}

/* xport: ((start, end, step), legends, rows), shaped as fetch: row i
 * belongs to start + (i + 1) * step. */
PyObject *py_xport(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("xport", args, vec)) return nullptr;
    int xsize = 0;
    time_t start = 0, end = 0;
    unsigned long step = 0, cols = 0;
    char **legend = nullptr;
    double *data = nullptr;
    if (kov_xport(vec.argc(), vec.data(), &xsize, &start, &end, &step, &cols, &legend, &data) == -1)
        return raise_kov_error();
    return block_result(start, end, step, cols, legend, data);
}

/* A last reading's text as a number: int for an integer text (counters
 * keep every digit), float otherwise, None for "U". */
PyObject *reading_value(const char *text) {
    if (std::strcmp(text, "U") == 0) Py_RETURN_NONE;
    const char *p = text + (*text == '-');
    bool integer = *p != '\0';
    for (; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') integer = false;
    if (integer) return PyLong_FromString(text, nullptr, 10);
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text) return text_value(text);
    return PyFloat_FromDouble(v);
}

/* lastupdate: (time, names, values), the time of the last update and the
 * last reading of each data source. */
PyObject *py_lastupdate(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("lastupdate", args, vec)) return nullptr;
    if (vec.words.size() != 2) {
        PyErr_SetString(PyExc_TypeError, "lastupdate takes one file name");
        return nullptr;
    }
    time_t last = 0;
    unsigned long cnt = 0;
    char **names = nullptr, **values = nullptr;
    if (kov_lastupdate_r(vec.words[1].c_str(), &last, &cnt, &names, &values) != 0)
        return raise_kov_error();
    PyRef name_tuple(text_tuple(names, cnt));
    PyRef value_tuple(PyTuple_New(static_cast<Py_ssize_t>(cnt)));
    for (unsigned long i = 0; value_tuple && i < cnt; ++i) {
        PyObject *v = reading_value(values[i]);
        if (v == nullptr) {
            value_tuple.reset();
            break;
        }
        PyTuple_SET_ITEM(value_tuple.get(), i, v);
    }
    free_strings(names, cnt);
    free_strings(values, cnt);
    if (!name_tuple || !value_tuple) return nullptr;
    return Py_BuildValue("(LOO)", static_cast<long long>(last), name_tuple.get(),
                         value_tuple.get());
}

/* dump: writes the file's document to the output name, or to standard
 * output (flushed) without one; None. */
PyObject *py_dump(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("dump", args, vec)) return nullptr;
    const int rc = kov_dump(vec.argc(), vec.data());
    std::fflush(stdout);
    if (rc == -1) return raise_kov_error();
    Py_RETURN_NONE;
}

/* fetch: ((start, end, step), names, rows), rows a list of tuples of one
 * float (or None) per data source. */
PyObject *py_fetch(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("fetch", args, vec)) return nullptr;
    time_t start = 0, end = 0;
    unsigned long step = 0, ds_cnt = 0;
    char **names = nullptr;
    double *data = nullptr;
    if (kov_fetch(vec.argc(), vec.data(), &start, &end, &step, &ds_cnt, &names, &data) == -1) {
        return raise_kov_error();
    }
    return block_result(start, end, step, ds_cnt, names, data);
}

/* graph: (width, height, lines), lines the result lines as a list of str
 * or None when the library returned no list.  The image goes where the
 * first word names it. */
PyObject *py_graph(PyObject *, PyObject *args) {
    ArgVector vec;
    if (!build_vector("graph", args, vec)) return nullptr;
    char **lines = nullptr;
    int xsize = 0, ysize = 0;
    double ymin = 0, ymax = 0;
    const int rc = kov_graph(vec.argc(), vec.data(), &lines, &xsize, &ysize, nullptr, &ymin, &ymax);
    unsigned long count = 0;
    while (lines != nullptr && lines[count] != nullptr)
        ++count;
    if (rc == -1) {
        free_strings(lines, count);
        return raise_kov_error();
    }
    PyRef line_list;
    bool ok = true;
    if (lines != nullptr) {
        line_list.reset(PyList_New(static_cast<Py_ssize_t>(count)));
        ok = static_cast<bool>(line_list);
        for (unsigned long i = 0; ok && i < count; ++i) {
            PyObject *line = text_value(lines[i]);
            ok = line != nullptr;
            if (ok) PyList_SET_ITEM(line_list.get(), i, line);
        }
    } else {
        Py_INCREF(Py_None);
        line_list.reset(Py_None);
    }
    free_strings(lines, count);
    if (!ok) return nullptr;
    return Py_BuildValue("(iiO)", xsize, ysize, line_list.get());
}

const char kCreateDoc[] = "create(args..): Set up a new KOV\n"
                          "    create filename [--start|-b start time] [--step|-s step] "
                          "[DS:ds-name:DST:heartbeat:min:max] [RRA:CF:xff:steps:rows]";
const char kUpdateDoc[] = "update(args..): Store a new set of values into the kov\n"
                          "    update filename [--template|-t ds-name[:ds-name]...] "
                          "N|timestamp:value[:value...] [timestamp:value[:value...] ...]";
const char kFetchDoc[] =
    "fetch(args..): fetch data from an kov.\n"
    "    fetch filename CF [--resolution|-r resolution] [--start|-s start] [--end|-e end]";
const char kGraphDoc[] =
    "graph(args..): Create a graph based on data from one or several KOV\n"
    "    graph filename [-s|--start seconds] [-e|--end seconds]"
    " [-x|--x-grid x-axis grid and label] [-Y|--alt-y-grid] [--full-size-mode]"
    " [-y|--y-grid y-axis grid and label] [-v|--vertical-label string] [-w|--width pixels]"
    " [--right-axis scale:shift] [--right-axis-label label] [--right-axis-format format]"
    " [-h|--height pixels] [-o|--logarithmic] [-u|--upper-limit value] [-z|--lazy]"
    " [-l|--lower-limit value] [-r|--rigid] [-g|--no-legend] [--daemon <address>]"
    " [-F|--force-rules-legend] [-j|--only-graph] [-n|--font FONTTAG:size:font]"
    " [-m|--zoom factor] [-A|--alt-autoscale] [-M|--alt-autoscale-max]"
    " [-G|--graph-render-mode {normal,mono}] [-R|--font-render-mode {normal,light,mono}]"
    " [-B|--font-smoothing-threshold size] [-T|--tabwidth width] [-E|--slope-mode]"
    " [-P|--pango-markup] [-N|--no-gridfit] [-X|--units-exponent value]"
    " [-L|--units-length value] [-S|--step seconds] [-f|--imginfo printfstr]"
    " [-a|--imgformat PNG] [-c|--color COLORTAG#rrggbb[aa]] [--border width]"
    " [-t|--title string] [-W|--watermark string] [DEF:vname=kov:ds-name:CF]"
    " [CDEF:vname=rpn-expression] [VDEF:vdefname=rpn-expression] [PRINT:vdefname:format]"
    " [GPRINT:vdefname:format] [COMMENT:text] [SHIFT:vname:offset]"
    " [TEXTALIGN:{left|right|justified|center}] [TICK:vname#rrggbb[aa][:[fraction][:legend]]]"
    " [HRULE:value#rrggbb[aa][:legend]] [VRULE:value#rrggbb[aa][:legend]]"
    " [LINE[width]:vname[#rrggbb[aa][:[legend][:STACK]]]]"
    " [AREA:vname[#rrggbb[aa][:[legend][:STACK]]]]";
const char kTuneDoc[] =
    "tune(args...): Modify some basic properties of a KOV\n"
    "    tune filename [--heartbeat|-h ds-name:heartbeat] [--minimum|-i ds-name:min] "
    "[--maximum|-a ds-name:max] [--data-source-type|-d ds-name:DST] "
    "[--data-source-rename|-r old-name:new-name]";
const char kFirstDoc[] = "first(filename): Return the timestamp of the first data sample in an KOV";
const char kLastDoc[] = "last(filename): Return the timestamp of the last data sample in an KOV";
const char kResizeDoc[] = "resize(args...): alters the size of an RRA.\n"
                          "    resize filename rra-num GROW|SHRINK rows";
const char kInfoDoc[] = "info(filename): extract header information from an kov";
const char kGraphvDoc[] = "graphv is called in the same manner as graph";
const char kUpdatevDoc[] = "updatev is called in the same manner as update";
const char kXportDoc[] = "xport(args..): export data from one or several KOV\n"
                         "    xport [-s|--start seconds] [-e|--end seconds] [-m|--maxrows rows] "
                         "[--step seconds] [--daemon address] [DEF:vname=kov:ds-name:CF] "
                         "[CDEF:vname=rpn-expression] [XPORT:vname:legend]";
const char kLastupdateDoc[] =
    "lastupdate(filename): Return the time of the last update and the last reading of each "
    "data source of an KOV";
const char kDumpDoc[] = "dump(args..): write an KOV as an XML document\n"
                        "    dump filename [outfile] [--daemon address]";
const char kFlushcachedDoc[] = "flush(args..): flush KOV files from memory\n"
                               "   flush [--daemon address] file [file ...]";

PyMethodDef kov_methods[] = {
    {"create", py_create, METH_VARARGS, kCreateDoc},
    {"update", py_update, METH_VARARGS, kUpdateDoc},
    {"fetch", py_fetch, METH_VARARGS, kFetchDoc},
    {"graph", py_graph, METH_VARARGS, kGraphDoc},
    {"tune", py_tune, METH_VARARGS, kTuneDoc},
    {"first", py_first, METH_VARARGS, kFirstDoc},
    {"last", py_last, METH_VARARGS, kLastDoc},
    {"resize", py_resize, METH_VARARGS, kResizeDoc},
    {"info", py_info, METH_VARARGS, kInfoDoc},
    {"graphv", py_graphv, METH_VARARGS, kGraphvDoc},
    {"updatev", py_updatev, METH_VARARGS, kUpdatevDoc},
    {"flushcached", py_flushcached, METH_VARARGS, kFlushcachedDoc},
    {"xport", py_xport, METH_VARARGS, kXportDoc},
    {"lastupdate", py_lastupdate, METH_VARARGS, kLastupdateDoc},
    {"dump", py_dump, METH_VARARGS, kDumpDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kov_module = {
    PyModuleDef_HEAD_INIT,
    "kovtool",   /* m_name */
    nullptr,     /* m_doc */
    -1,          /* m_size: module state lives in kov_error_class */
    kov_methods, /* m_methods */
    nullptr,     /* m_slots */
    nullptr,     /* m_traverse */
    nullptr,     /* m_clear */
    nullptr,     /* m_free */
};

} // namespace

/* Creates the module with its fifteen functions, __version__ (kov's version)
 * and the exception class kovtool.error; aborts the interpreter if any step
 * failed. */
PyMODINIT_FUNC PyInit_kovtool(void) {
    PyObject *module = PyModule_Create(&kov_module);
    if (module != nullptr) {
        PyModule_AddStringConstant(module, "__version__", KOV_VERSION_TEXT);
        if (kov_error_class == nullptr) {
            kov_error_class = PyErr_NewException("kovtool.error", nullptr, nullptr);
        }
        if (kov_error_class != nullptr) {
            Py_INCREF(kov_error_class);
            PyModule_AddObject(module, "error", kov_error_class);
        }
    }
    if (PyErr_Occurred()) Py_FatalError("can't initialize the kovtool module");
    return module;
}
