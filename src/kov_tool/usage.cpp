/*
 * usage.cpp: the usage texts of kovtool, one table row per topic, and the
 * header, closing paragraph and version line around them.  Every text goes
 * through gettext, so an installed catalogue translates it; without one
 * the texts below are printed as they are.
 */
#include "kov_tool/usage.h"

#include <cstdio>
#include <cstring>
#include <libintl.h>

#include "kov.h"
#include "kov_version.h"

// Expands to the text itself, so a table initialised with it holds the plain English string. By
// gettext convention the name only marks a string for the tools that collect messages; the lookup
// happens later, where print_usage passes the stored pointer to gettext. A literal wrapped here
// and never handed to gettext would stay in English.
#define N_(text) text

namespace kovtool {

namespace {

// Printed as it is by both the header and the version line, without a catalogue lookup, so it
// reads the same in every language.
const char *const kVersion = KOV_VERSION_TEXT;
// Both places that print this pass it through gettext. The exact text is the lookup key, so
// changing even the spelling detaches a translation made for the old wording.
const char *const kNotice = "Copyright the kov authors";

// Used as a printf format, unlike the other texts: its four %s take the version, the notice, the
// compile date and the compile time, in that order. A translation must keep four string
// conversions that fit those arguments, and a literal percent sign here has to be written as %%.
const char *const kHeader = N_("KOVtool %s  %s\n"
                               "               Compiled %s %s\n"
                               "\n"
                               "Usage: kovtool [options] command command_options\n");
// Printed with puts, so a percent sign would be literal here. The text ends in its own line feed
// and puts adds another, which leaves an empty line at the end of the output.
const char *const kClosing =
    N_("kovtool is free software: you may use, copy, change and share it under\n"
       "the terms of the licence that comes with it. It comes with NO WARRANTY.\n"
       "\n"
       "For more information read the KOV manpages\n");

// The array has room for four texts and the null that ends them. The graph and graphv rows fill it
// completely: their own opening, three shared option pieces, then the null. A fifth text in a row
// needs a larger array, because without the null the printing loop would read past the end.
struct UsageTopic {
    const char *topic; /* null for the general text */
    const char *texts[5];
};

// The graph and graphv rows both point to these three pieces, so an edit here changes the help of
// both commands.
const char *const kGraphOptions1 = N_("\t\t[-x|--x-grid x-axis grid and label]\n"
                                      "\t\t[-Y|--alt-y-grid] [--full-size-mode]\n"
                                      "\t\t[-y|--y-grid y-axis grid and label]\n"
                                      "\t\t[-v|--vertical-label string] [-w|--width pixels]\n"
                                      "\t\t[--right-axis scale:shift] [--right-axis-label label]\n"
                                      "\t\t[--right-axis-format format]\n"
                                      "\t\t[-h|--height pixels] [-o|--logarithmic]\n"
                                      "\t\t[-u|--upper-limit value] [-z|--lazy]\n"
                                      "\t\t[-l|--lower-limit value] [-r|--rigid]\n"
                                      "\t\t[-g|--no-legend] [--daemon <address>]\n"
                                      "\t\t[-F|--force-rules-legend]\n"
                                      "\t\t[-j|--only-graph]\n");
// Each piece is a catalogue key of its own. Changing one option line makes the whole piece miss
// its old translation and appear in English, while the pieces around it are still translated.
const char *const kGraphOptions2 = N_("\t\t[-n|--font FONTTAG:size:font]\n"
                                      "\t\t[-m|--zoom factor]\n"
                                      "\t\t[-A|--alt-autoscale]\n"
                                      "\t\t[-M|--alt-autoscale-max]\n"
                                      "\t\t[-G|--graph-render-mode {normal,mono}]\n"
                                      "\t\t[-R|--font-render-mode {normal,light,mono}]\n"
                                      "\t\t[-B|--font-smoothing-threshold size]\n"
                                      "\t\t[-T|--tabwidth width]\n"
                                      "\t\t[-E|--slope-mode]\n"
                                      "\t\t[-P|--pango-markup]\n"
                                      "\t\t[-N|--no-gridfit]\n"
                                      "\t\t[-X|--units-exponent value]\n"
                                      "\t\t[-L|--units-length value]\n"
                                      "\t\t[-S|--step seconds]\n"
                                      "\t\t[-f|--imginfo printfstr]\n"
                                      "\t\t[-a|--imgformat PNG]\n"
                                      "\t\t[-c|--color COLORTAG#rrggbb[aa]]\n"
                                      "\t\t[--border width\n"
                                      "\t\t[-t|--title string]\n"
                                      "\t\t[-W|--watermark string]\n"
                                      "\t\t[DEF:vname=kov:ds-name:CF]\n");
// Continues the list of graph elements that the previous piece begins with its DEF line, so the
// rows must name the three pieces in this order.
const char *const kGraphOptions3 = N_("\t\t[CDEF:vname=rpn-expression]\n"
                                      "\t\t[VDEF:vdefname=rpn-expression]\n"
                                      "\t\t[PRINT:vdefname:format]\n"
                                      "\t\t[GPRINT:vdefname:format]\n"
                                      "\t\t[COMMENT:text]\n"
                                      "\t\t[SHIFT:vname:offset]\n"
                                      "\t\t[TEXTALIGN:{left|right|justified|center}]\n"
                                      "\t\t[TICK:vname#rrggbb[aa][:[fraction][:legend]]]\n"
                                      "\t\t[HRULE:value#rrggbb[aa][:legend]]\n"
                                      "\t\t[VRULE:value#rrggbb[aa][:legend]]\n"
                                      "\t\t[LINE[width]:vname[#rrggbb[aa][:[legend][:STACK]]]]\n"
                                      "\t\t[AREA:vname[#rrggbb[aa][:[legend][:STACK]]]]\n"
                                      "\t\t[PRINT:vname:CF:format] (deprecated)\n"
                                      "\t\t[GPRINT:vname:CF:format] (deprecated)\n"
                                      "\t\t[STACK:vname[#rrggbb[aa][:legend]]] (deprecated)\n");

/* One row per topic: the topic word and its texts in order, ending with a
 * null.  The general text is the first row. */
const UsageTopic kTopics[] = {
    {nullptr,
     {N_("Valid commands: create, update, updatev, graph, graphv,  dump, restore,\n"
         "\t\tlast, lastupdate, first, info, fetch, tune,\n"
         "\t\tresize, xport, flushcached, cluster\n"
         "\n"
         "Files of a kov cluster are named cluster:name (see 'kovtool help cluster').\n"),
      nullptr}},
    {"cluster",
     {N_("* cluster - show the nodes and partitions of a kov cluster\n"
         "\n"
         "\tkovtool cluster status\n"
         "\n"
         "\tA file of the cluster is named cluster:name.  fetch, xport, info,\n"
         "\tfirst, last, lastupdate, dump and graph read it from any ready\n"
         "\treplica (in definitions: DEF:vname=cluster\\:name:ds-name:CF);\n"
         "\tcreate, tune and resize change it through the gateway in\n"
         "\tKOVCACHED_ADDRESS.  KOV_CLUSTER names the NATS servers.\n"),
      nullptr}},
    {"create",
     {N_("* create - create a new KOV\n"
         "\n"
         "\tkovtool create filename [--start|-b start time]\n"
         "\t\t[--step|-s step]\n"
         "\t\t[--no-overwrite|-O]\n"
         "\t\t[DS:ds-name:DST:dst arguments]\n"
         "\t\t[RRA:CF:cf arguments]\n"),
      nullptr}},
    {"dump",
     {N_("* dump - dump an KOV to XML\n"
         "\n"
         "\tkovtool dump filename.kov >filename.xml\n"),
      nullptr}},
    {"info",
     {N_("* info - returns the configuration and status of the KOV\n"
         "\n"
         "\tkovtool info filename.kov\n"),
      nullptr}},
    {"restore",
     {N_("* restore - restore an KOV file from its XML form\n"
         "\n"
         "\tkovtool restore [--range-check|-r] [--force-overwrite|-f] filename.xml filename.kov\n"),
      nullptr}},
    {"last",
     {N_("* last - show last update time for KOV\n"
         "\n"
         "\tkovtool last filename.kov\n"),
      nullptr}},
    {"lastupdate",
     {N_("* lastupdate - returns the most recent datum stored for\n"
         "  each DS in an KOV\n"
         "\n"
         "\tkovtool lastupdate filename.kov\n"),
      nullptr}},
    {"first",
     {N_("* first - show first update time for RRA within an KOV\n"
         "\n"
         "\tkovtool first filename.kov [--rraindex number]\n"),
      nullptr}},
    {"update",
     {N_("* update - update an KOV\n"
         "\n"
         "\tkovtool update filename\n"
         "\t\t[--template|-t ds-name:ds-name:...]\n"
         "\t\t[--daemon <address>]\n"
         "\t\ttime|N:value[:value...]\n"
         "\n"
         "\t\tat-time@value[:value...]\n"
         "\n"
         "\t\t[ time:value[:value...] ..]\n"),
      nullptr}},
    {"updatev",
     {N_("* updatev - a verbose version of update\n"
         "\treturns information about values, RRAs, and datasources updated\n"
         "\n"
         "\tkovtool updatev filename\n"
         "\t\t[--template|-t ds-name:ds-name:...]\n"
         "\t\ttime|N:value[:value...]\n"
         "\n"
         "\t\tat-time@value[:value...]\n"
         "\n"
         "\t\t[ time:value[:value...] ..]\n"),
      nullptr}},
    {"fetch",
     {N_("* fetch - fetch data out of an KOV\n"
         "\n"
         "\tkovtool fetch filename.kov CF\n"
         "\t\t[-r|--resolution resolution]\n"
         "\t\t[-s|--start start] [-e|--end end]\n"
         "\t\t[--daemon <address>]\n"),
      nullptr}},
    {"flushcached",
     {N_("* flushcached - flush cached data out to an KOV file\n"
         "\n"
         "\tkovtool flushcached filename.kov\n"
         "\t\t[--daemon <address>]\n"),
      nullptr}},
    {"graph",
     {N_("* graph - generate a graph from one or several KOV\n"
         "\n"
         "\tkovtool graph filename [-s|--start seconds] [-e|--end seconds]\n"),
      kGraphOptions1, kGraphOptions2, kGraphOptions3, nullptr}},
    {"graphv",
     {N_("* graphv - generate a graph from one or several KOV\n"
         "           with meta data printed before the graph\n"
         "\n"
         "\tkovtool graphv filename [-s|--start seconds] [-e|--end seconds]\n"),
      kGraphOptions1, kGraphOptions2, kGraphOptions3, nullptr}},
    {"tune",
     {N_(" * tune -  Modify some basic properties of an KOV\n"
         "\n"
         "\tkovtool tune filename\n"
         "\t\t[--heartbeat|-h ds-name:heartbeat]\n"
         "\t\t[--data-source-type|-d ds-name:DST]\n"
         "\t\t[--data-source-rename|-r old-name:new-name]\n"
         "\t\t[--minimum|-i ds-name:min] [--maximum|-a ds-name:max]\n"
         "\t\t[--deltapos scale-value] [--deltaneg scale-value]\n"
         "\t\t[--failure-threshold integer]\n"
         "\t\t[--window-length integer]\n"
         "\t\t[--alpha adaptation-parameter]\n"),
      N_("\t\t[--beta adaptation-parameter]\n"
         "\t\t[--gamma adaptation-parameter]\n"
         "\t\t[--gamma-deviation adaptation-parameter]\n"
         "\t\t[--aberrant-reset ds-name]\n"),
      nullptr}},
    {"resize",
     {N_(" * resize - alter the length of one of the RRAs in an KOV\n"
         "\n"
         "\tkovtool resize filename rranum GROW|SHRINK rows\n"),
      nullptr}},
    {"xport",
     {N_("* xport - generate XML dump from one or several KOV\n"
         "\n"
         "\tkovtool xport [-s|--start seconds] [-e|--end seconds]\n"
         "\t\t[-m|--maxrows rows]\n"
         "\t\t[--step seconds]\n"
         "\t\t[--enumds] [--format xml|json|csv]\n"
         "\t\t[DEF:vname=kov:ds-name:CF]\n"
         "\t\t[CDEF:vname=rpn-expression]\n"
         "\t\t[XPORT:vname:legend]\n"),
      nullptr}},
    {"quit",
     {N_(" * quit - closing a session in remote mode\n"
         "\n"
         "\tkovtool quit\n"),
      nullptr}},
    {"ls",
     {N_(" * ls - lists all *.kov files in current directory\n"
         "\n"
         "\tkovtool ls\n"),
      nullptr}},
    {"cd",
     {N_(" * cd - changes the current directory\n"
         "\n"
         "\tkovtool cd new directory\n"),
      nullptr}},
    {"mkdir",
     {N_(" * mkdir - creates a new directory\n"
         "\n"
         "\tkovtool mkdir newdirectoryname\n"),
      nullptr}},
    {"pwd",
     {N_(" * pwd - returns the current working directory\n"
         "\n"
         "\tkovtool pwd\n"),
      nullptr}},
};

// Kept out of the table because it depends on the mode and not on the topic. It names the words
// that handle_remote_command accepts: quit and the four rows of kRemoteCommands. A new remote
// command needs its word here and a row in kTopics for its own help.
const char *const kRemoteLine = N_("Valid remote commands: quit, ls, cd, mkdir, pwd\n");

} // namespace

// The tables hold untranslated strings and each one is looked up at the moment it is printed, so
// the language follows the locale and message domain in force at the call. gettext returns its
// argument when it finds no translation, so there is no failure case to handle, and the strings it
// returns must not be changed or freed.
void print_usage(const char *topic, bool remote_mode) {
    // The date and time are those at which this source file was compiled, so they stay the same
    // when only other files are rebuilt.
    std::printf(gettext(kHeader), kVersion, gettext(kNotice), __DATE__, __TIME__);
    // Pushes the header out at once. The texts below go through the same stream and may stay in
    // its buffer until a later flush or a normal exit.
    std::fflush(stdout);
    // Starting from the first row makes the general text the fallback: a null topic, an empty one
    // and an unknown word all match nothing and leave this choice in place.
    const UsageTopic *chosen = &kTopics[0];
    // Both null tests are needed before strcmp: the general row has no topic word, and the caller
    // may pass none. The whole word must match, so "graph" does not select graphv. The loop
    // variable has to be a reference, since its address is kept after the loop and compared with
    // the first row below; a copy would leave a dangling pointer.
    for (const UsageTopic &t : kTopics)
        if (t.topic != nullptr && topic != nullptr && std::strcmp(t.topic, topic) == 0) chosen = &t;
    // Walks the row up to its null: one text for create, two for tune, four for graph. Since puts
    // adds a line feed to the one each text already ends with, an empty line follows every piece.
    // No text is treated as a format, so percent signs in them print unchanged.
    for (const char *const *text = chosen->texts; *text != nullptr; ++text)
        std::puts(gettext(*text));
    // Tests the row that was chosen, not the topic that was asked for. In remote mode an unknown
    // word therefore gets this line too, while "cd" gets only its own text. The general text must
    // stay the first row for this to hold.
    if (chosen == &kTopics[0] && remote_mode) std::puts(gettext(kRemoteLine));
    std::puts(gettext(kClosing));
}

// Only the notice is looked up in the catalogue; the layout of the line is fixed, so it keeps the
// same shape in every language.
void print_version_line() {
    // The version text is set when this file is compiled, while the number in brackets is asked of
    // the library at each call. %f prints it with six decimals, so a value of 1.5 would appear as
    // 1.500000.
    std::printf("KOVtool %s  %s (%f)\n", kVersion, gettext(kNotice), kov_version());
}

} // namespace kovtool
