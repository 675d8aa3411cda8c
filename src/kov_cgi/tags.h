/*
 * tags.h: the tag handlers of kovcgi, the two tag tables, and the file
 * reader shared by the template and the INCLUDE tag.
 */
#ifndef KOV_CGI_TAGS_H
#define KOV_CGI_TAGS_H

#include <optional>
#include <span>
#include <string>

#include "kov_cgi/scan.h"

namespace kovcgi {

/* The table for the page: every tag, or in filter mode all but the ones
 * that read the request and the environment. */
std::span<const Tag> main_table(bool filter);
/* The table for tag arguments. */
std::span<const Tag> nested_table();
/* The handler of a tag text ("<KOV::GETVAR"), or null. */
Handler find_handler(const char *name);

/* The content of a file ("-" is standard input) up to its first NUL; with
 * skip_first_line the text up to and including the first line feed is left
 * out.  nullopt with "opening '%s': %s" (or "reading '%s': %s") in the error
 * context when it cannot be read; ends the process after perror when memory
 * runs out. */
std::optional<std::string> readfile(const char *name, bool skip_first_line);

/* True when `text` (the part from `from` to `to`) names a file that request
 * bytes in it could have chosen freely: a leading '/' or '-' that came from
 * the request, or a ".." component holding a request byte. */
bool unsafe_path(const Text &text, size_t from = 0, size_t to = std::string::npos);

} // namespace kovcgi

#endif
