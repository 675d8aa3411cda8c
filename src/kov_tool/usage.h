/*
 * usage.h: kovtool's usage texts and the version line.
 */
#ifndef KOV_TOOL_USAGE_H
#define KOV_TOOL_USAGE_H

namespace kovtool {

/* Prints the header, the text of topic (the general text for an unknown
 * or empty topic; with the remote commands when remote_mode is set) and
 * the closing paragraph to standard output.  Every text is looked up in
 * the message catalogue first. */
void print_usage(const char *topic, bool remote_mode);

/* Prints "KOVtool 1.4.4  <notice> (<library version>)". */
void print_version_line();

} // namespace kovtool

#endif
