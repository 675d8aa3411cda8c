/*
 * request.h: the request variables of kovcgi.  The name=value pairs of a
 * request come from the query string (GET), the request body (POST) or,
 * outside a web server, from lines typed on standard input.  Values are
 * percent-decoded, names are kept exactly as received; a repeated name
 * joins its values with a line feed.  Also a header writer and a debug
 * trace, both off unless asked for.
 */
#ifndef KOV_CGI_REQUEST_H
#define KOV_CGI_REQUEST_H

/* One request variable; both strings are malloc'ed. */
typedef struct kovcgiVar {
    char *name;  /* as received, not decoded */
    char *value; /* percent-decoded */
} kovcgiVar;

/* The variables of one request: a null-terminated list in the order in
 * which the names first occur. */
typedef struct kovcgiHandle {
    kovcgiVar **vars;
} kovcgiHandle;

/* The program's handle; null when the request carries no variables. */
extern kovcgiHandle *kovcgiArg;

/* Content type and extra header text for kovcgiHeader (malloc'ed or null),
 * the debug level (0: no trace) and where the trace goes (1: standard error
 * as plain lines, 0: standard output as HTML). */
extern char *kovcgiType;
extern char *kovcgiHeaderString;
extern int kovcgiDebugLevel;
extern int kovcgiDebugStderr;

/* A handle over the list kovcgiReadVariables returns; null when that list
 * is null or memory runs out. */
kovcgiHandle *kovcgiInit(void);

/* Reads the request by REQUEST_METHOD: "POST" reads one line of at most
 * CONTENT_LENGTH bytes from standard input, "GET" takes QUERY_STRING, any
 * other method (or none) prompts on standard output and reads standard
 * input to its end, one name=value pair per line.  Returns the list, or
 * null when there are no variables or memory runs out. */
kovcgiVar **kovcgiReadVariables(void);

/* Decodes %XX escapes in place and returns the string; a '%' without two
 * hexadecimal digits after it is dropped. */
char *kovcgiDecodeString(char *text);

/* The value of the first variable named exactly `name`, or null (also for
 * a null handle). */
const char *kovcgiGetValue(const kovcgiHandle *handle, const char *name);

/* Sets the debug level (negative levels become 0) and the trace target
 * (where 0: standard error, else standard output). */
void kovcgiDebug(int level, int where);

/* Writes the content-type line, the extra header text and an empty line. */
void kovcgiHeader(void);

/* Releases every variable, the list and the handle, and the header
 * settings; a null handle is ignored. */
void kovcgiFree(kovcgiHandle *handle);

/* Releases a null-terminated list of malloc'ed strings and the list. */
void kovcgiFreeList(char **list);

#endif
