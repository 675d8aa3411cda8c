/*
 * kov_restore.cpp: the restore operation, which turns an XML document
 * written by dump back into a database file.
 *
 * The document is read in one pass with libxml2's streaming reader against
 * a fixed grammar: elements in exactly the order dump writes them.  The
 * reader never loads a DTD, substitutes no entity and never touches the
 * network; a document type declaration or an entity reference is refused,
 * so no document can make the reader fetch or expand anything.  Every value
 * is checked with the rules that create applies to definitions, then the
 * file goes to disk through the writer of new files, so a failure never
 * leaves a partial file or changes an existing one.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <new>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "kov.h"
#include "kov_dbwrite.h"
#include "kov_internal.h"
#include "kov_ops.h"
#include "kov_rpncalc.h"

namespace {

const char *const usage = "Usage: kovtool restore [--range-check|-r] [--force-overwrite|-f] "
                          "filename.xml filename.kov";

using kov::format;

pthread_once_t xml_once = PTHREAD_ONCE_INIT;
void init_xml() {
    xmlInitParser();
}

/* Thrown inside the reader with the complete message; caught at the entry
 * point, never crossing the C interface. */
struct DocumentError {
    std::string message;
};

bool is_xml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && is_xml_space(s[b]))
        ++b;
    while (e > b && is_xml_space(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

bool blank(std::string_view s) {
    for (char c : s)
        if (!is_xml_space(c)) return false;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Undoes dump's escaping of text fields: "\\" is a backslash and "\xHH" the
 * byte HH (not 0).  Returns false on any other backslash sequence. */
bool unescape(const std::string &in, std::string *out) {
    out->clear();
    for (size_t k = 0; k < in.size(); ++k) {
        if (in[k] != '\\') {
            *out += in[k];
            continue;
        }
        if (k + 1 < in.size() && in[k + 1] == '\\') {
            *out += '\\';
            ++k;
            continue;
        }
        if (k + 3 < in.size() && in[k + 1] == 'x') {
            int hi = hex_digit(in[k + 2]), lo = hex_digit(in[k + 3]);
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
            *out += static_cast<char>(hi * 16 + lo);
            k += 3;
            continue;
        }
        return false;
    }
    return true;
}

/* V: a finite real number, or "NaN", "Inf", "-Inf". */
bool parse_value(const std::string &text, double *out) {
    if (text == "NaN") {
        *out = DNAN;
        return true;
    }
    if (text == "Inf") {
        *out = DINF;
        return true;
    }
    if (text == "-Inf") {
        *out = -DINF;
        return true;
    }
    return kov::parse_real(text.c_str(), out);
}

/* One step of the document as the grammar sees it. */
struct Event {
    enum Kind { opening, closing, chars, eof } kind = eof;
    const char *name = ""; /* element name of start and end (the reader's) */
    std::string text;      /* content of text */
    int line = 0;

    std::string describe() const {
        switch (kind) {
        case opening:
            return std::string("<") + name + ">";
        case closing:
            return std::string("</") + name + ">";
        case chars:
            return "text";
        case eof:
            break;
        }
        return "end of document";
    }
};

/* The streaming reader, turned into a sequence of events: comments,
 * processing instructions and the XML declaration are skipped, an empty
 * element gives a start and an end. */
class DocumentReader {
  public:
    DocumentReader(int fd, const char *xml_name) : name_(xml_name), fd_(fd) {
        reader_ = xmlReaderForIO(read_input, nullptr, this, xml_name, nullptr, XML_PARSE_NONET);
        if (reader_ != nullptr) xmlTextReaderSetStructuredErrorHandler(reader_, on_error, this);
    }
    ~DocumentReader() {
        if (reader_ != nullptr) xmlFreeTextReader(reader_);
    }
    DocumentReader(const DocumentReader &) = delete;
    DocumentReader &operator=(const DocumentReader &) = delete;

    bool ok() const { return reader_ != nullptr; }

    [[noreturn]] void fail(int line, const std::string &problem) const {
        throw DocumentError{format("%s: line %d: %s", name_.c_str(), line, problem.c_str())};
    }

    /* The next event, blank text included unless skip_blank. */
    Event next_raw(bool skip_blank = false) {
        if (have_peek_) {
            have_peek_ = false;
            return std::move(peeked_);
        }
        if (pending_end_) {
            pending_end_ = false;
            return std::move(pending_);
        }
        for (;;) {
            int rc = xmlTextReaderRead(reader_);
            if (rc < 0 || !error_.empty()) {
                if (error_.empty()) fail(parser_line(), "malformed XML document");
                fail(error_line_, error_);
            }
            Event ev;
            if (rc == 0) {
                ev.kind = Event::eof;
                ev.line = parser_line();
                return ev;
            }
            /* The line is looked up only for the nodes that are kept. */
            switch (xmlTextReaderNodeType(reader_)) {
            case XML_READER_TYPE_ELEMENT:
                ev.line = node_line();
                ev.kind = Event::opening;
                ev.name = name_of(xmlTextReaderConstName(reader_));
                if (xmlTextReaderIsEmptyElement(reader_) == 1) {
                    pending_ = ev;
                    pending_.kind = Event::closing;
                    pending_end_ = true;
                }
                return ev;
            case XML_READER_TYPE_END_ELEMENT:
                ev.line = node_line();
                ev.kind = Event::closing;
                ev.name = name_of(xmlTextReaderConstName(reader_));
                return ev;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
                /* Blank text between elements is dropped before it is
                 * copied: it is a third of a dump's nodes. */
                const char *value = name_of(xmlTextReaderConstValue(reader_));
                if (skip_blank && blank(value)) continue;
                ev.line = node_line();
                ev.kind = Event::chars;
                ev.text = value;
                return ev;
            }
            case XML_READER_TYPE_DOCUMENT_TYPE:
                fail(doctype_line(node_line()), "document type declarations are not allowed");
            case XML_READER_TYPE_ENTITY_REFERENCE:
            case XML_READER_TYPE_ENTITY:
            case XML_READER_TYPE_END_ENTITY:
                fail(node_line(), "entity references are not allowed");
            default:
                break; /* comments, processing instructions, declarations */
            }
        }
    }

    /* The next event outside leaf elements: blank text is skipped. */
    Event next() { return next_raw(true); }

    const Event &peek() {
        if (!have_peek_) {
            peeked_ = next();
            have_peek_ = true;
        }
        return peeked_;
    }

    /* Consumes <name>; returns its line. */
    int open(const char *name) {
        Event ev = next();
        if (ev.kind != Event::opening || std::strcmp(ev.name, name) != 0)
            fail(ev.line, format("expected <%s>, found %s", name, ev.describe().c_str()));
        return ev.line;
    }

    void close(const char *name) {
        Event ev = next();
        if (ev.kind != Event::closing || std::strcmp(ev.name, name) != 0)
            fail(ev.line, format("expected </%s>, found %s", name, ev.describe().c_str()));
    }

    bool next_is(const char *name) {
        const Event &ev = peek();
        return ev.kind == Event::opening && std::strcmp(ev.name, name) == 0;
    }

    /* The joined text and CDATA of a leaf element <name>, trimmed unless
     * `keep_blanks`. */
    std::string leaf(const char *name, bool keep_blanks = false, int *line = nullptr) {
        int at = open(name);
        if (line) *line = at;
        std::string text;
        for (;;) {
            Event ev = next_raw();
            if (ev.kind == Event::chars) {
                text += ev.text;
                continue;
            }
            if (ev.kind == Event::closing && std::strcmp(ev.name, name) == 0) break;
            fail(ev.line, format("expected </%s>, found %s", name, ev.describe().c_str()));
        }
        return keep_blanks ? text : trim(text);
    }

    /* A leaf holding a count (C). */
    unsigned long count(const char *name, int *at = nullptr) {
        int line = 0;
        std::string text = leaf(name, false, &line);
        if (at) *at = line;
        unsigned long v = 0;
        if (!kov::parse_whole(text.c_str(), &v))
            fail(line, format("invalid number '%s' in <%s>", text.c_str(), name));
        return v;
    }

    /* A leaf holding a value (V). */
    double value(const char *name) {
        int line = 0;
        std::string text = leaf(name, false, &line);
        double v = 0;
        if (!parse_value(text, &v))
            fail(line, format("invalid number '%s' in <%s>", text.c_str(), name));
        return v;
    }

    /* A leaf holding a value, kept as text for a later range check. */
    std::string value_text(const char *name, int *at = nullptr) {
        int line = 0;
        std::string text = leaf(name, false, &line);
        if (at) *at = line;
        double v = 0;
        if (!parse_value(text, &v))
            fail(line, format("invalid number '%s' in <%s>", text.c_str(), name));
        return text;
    }

    /* A leaf holding an escaped text (X). */
    std::string escaped(const char *name, bool keep_blanks = false, int *line = nullptr) {
        int at = 0;
        std::string raw = leaf(name, keep_blanks, &at), out;
        if (line) *line = at;
        if (!unescape(raw, &out)) fail(at, format("invalid escape in <%s>", name));
        return out;
    }

    int line() { return parser_line(); }

  private:
    /* The reader's names live as long as the reader, its values until the
     * next read. */
    static const char *name_of(const xmlChar *s) {
        return s == nullptr ? "" : reinterpret_cast<const char *>(s);
    }

    int parser_line() const { return xmlTextReaderGetParserLineNumber(reader_); }

    /* The parser reads ahead, and a document type node carries no line: the
     * line of "<!DOCTYPE" in the first bytes of the input, else `fallback`. */
    int doctype_line(int fallback) const {
        const size_t at = prefix_.find("<!DOCTYPE");
        if (at == std::string::npos) return fallback;
        return 1 + static_cast<int>(std::count(prefix_.begin(), prefix_.begin() + at, '\n'));
    }

    /* The reader's input: the descriptor, whose first bytes are kept for
     * doctype_line. */
    static int read_input(void *self, char *buf, int len) {
        auto *r = static_cast<DocumentReader *>(self);
        ssize_t got;
        do
            got = ::read(r->fd_, buf, static_cast<size_t>(len));
        while (got < 0 && errno == EINTR);
        if (got > 0 && r->prefix_.size() < kPrefixKept)
            r->prefix_.append(buf,
                              std::min(static_cast<size_t>(got), kPrefixKept - r->prefix_.size()));
        return got < 0 ? -1 : static_cast<int>(got);
    }
    static constexpr size_t kPrefixKept = 64 * 1024;

    int node_line() const {
        xmlNodePtr node = xmlTextReaderCurrentNode(reader_);
        long line = node != nullptr ? xmlGetLineNo(node) : -1;
        return line > 0 ? static_cast<int>(line) : parser_line();
    }

    /* Keeps the first error's first line. */
    static void on_error(void *self, xmlErrorPtr err) {
        auto *r = static_cast<DocumentReader *>(self);
        if (err == nullptr || err->level < XML_ERR_ERROR || !r->error_.empty()) return;
        std::string msg = err->message != nullptr ? err->message : "malformed XML document";
        size_t nl = msg.find('\n');
        if (nl != std::string::npos) msg.resize(nl);
        if (msg.empty()) msg = "malformed XML document";
        r->error_ = msg;
        r->error_line_ = err->line;
    }

    std::string name_;
    xmlTextReaderPtr reader_ = nullptr;
    bool have_peek_ = false;
    Event peeked_;
    bool pending_end_ = false;
    Event pending_;
    std::string error_;
    int error_line_ = 0;
    int fd_ = -1;
    std::string prefix_;
};

/*
 * The row values of every archive, in document order.  They stay in memory
 * up to one buffer; beyond that they go to a scratch file beside the target
 * (where the new file needs room anyway; else in the temporary directory),
 * which is unlinked as soon as it is made.  Restoring a file of any size
 * therefore takes the same memory.  Failures throw DocumentError.
 */
class ValueSpill {
  public:
    explicit ValueSpill(std::string target) : target_(std::move(target)) {
        buf_.reserve(buffer_values);
    }

    /* The number of values appended so far. */
    unsigned long size() const { return count_; }

    void append(double v) {
        if (buf_.size() == buffer_values) flush();
        buf_.push_back(v);
        ++count_;
    }

    /* Ends the appending: whatever the buffer holds goes to the scratch
     * file, if there is one. */
    void finish() {
        if (fd_ && !buf_.empty()) flush();
    }

    /* Copies `n` values from index `from` on (after finish). */
    void read(unsigned long from, unsigned long n, double *out) {
        if (!fd_) {
            std::memcpy(out, buf_.data() + from, n * sizeof(double));
            return;
        }
        /* Rows are asked for in runs of ascending indexes, so one block of
         * the file serves many of them. */
        while (n > 0) {
            if (from < block_from_ || from >= block_from_ + buf_.size()) fill(from);
            const unsigned long k = std::min<unsigned long>(n, block_from_ + buf_.size() - from);
            std::memcpy(out, buf_.data() + (from - block_from_), k * sizeof(double));
            out += k;
            from += k;
            n -= k;
        }
    }

  private:
    static constexpr size_t buffer_values = 8192;

    [[noreturn]] void fail(const char *what, int err) const {
        throw DocumentError{
            format("%s scratch file beside '%s': %s", what, target_.c_str(), kov_strerror(err))};
    }

    /* An unlinked file of our own: beside the target, else in TMPDIR or /tmp. */
    void create() {
        int err = 0;
        for (int attempt = 0; attempt < 100 && !fd_; ++attempt) {
            const std::string name = kov::temporary_name_beside(target_);
            fd_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd_) {
                ::unlink(name.c_str());
            } else if ((err = errno) != EEXIST) {
                break;
            }
        }
        if (!fd_) {
            const char *tmpdir = std::getenv("TMPDIR");
            std::string name = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/.kovtmp.XXXXXX";
            fd_.reset(mkostemp(name.data(), O_CLOEXEC));
            if (fd_) ::unlink(name.c_str());
        }
        if (!fd_) fail("creating a", err ? err : errno);
    }

    void flush() {
        if (!fd_) create();
        const char *p = reinterpret_cast<const char *>(buf_.data());
        size_t left = buf_.size() * sizeof(double);
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("writing the", n < 0 ? errno : ENOSPC);
            p += n;
            left -= static_cast<size_t>(n);
        }
        buf_.clear();
    }

    void fill(unsigned long from) {
        const unsigned long n = std::min<unsigned long>(buffer_values, count_ - from);
        buf_.resize(n);
        auto *p = reinterpret_cast<char *>(buf_.data());
        const size_t want = n * sizeof(double);
        size_t done = 0;
        while (done < want) {
            ssize_t got = pread(fd_.get(), p + done, want - done,
                                static_cast<off_t>(from * sizeof(double) + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                buf_.clear();
                fail("reading the", got < 0 ? errno : EIO);
            }
            done += static_cast<size_t>(got);
        }
        block_from_ = from;
    }

    std::string target_;
    kov::UniqueFd fd_;
    std::vector<double> buf_;
    unsigned long count_ = 0;
    unsigned long block_from_ = 0; /* index of buf_[0] once reading */
};

/* An archive as the document gives it; its rows are the values from
 * first_value on in the spill, in document order. */
struct ArchiveDoc {
    rra_def_t def{};
    int cf = -1;
    int line = 0;
    std::string pdp_per_row;
    unsigned long cur_row = 0;
    /* the texts of the parameters checked at </rra>, by slot */
    std::string param_text[MAX_RRA_PAR_EN];
    std::map<std::string, int> line_of; /* lines of the parameters, <pdp_per_row>, <cur_row> */
    std::vector<cdp_prep_t> cdp;
    std::vector<std::string> history;
    std::vector<int> history_line;
    unsigned long first_value = 0;
    unsigned long rows = 0;
};

struct Document {
    std::string version;
    unsigned long step = 0;
    unsigned long last_update = 0;
    unsigned long last_update_usec = 0;
    std::vector<ds_def_t> ds;
    std::vector<pdp_prep_t> pdp;
    std::vector<std::string> cdef;
    std::vector<int> cdef_line;
    std::vector<ArchiveDoc> rra;
    int version_number = 0;
    int end_line = 0;
    ValueSpill *values = nullptr;
};

bool is_forecasting(int cf) {
    return cf == CF_HWPREDICT || cf == CF_MHWPREDICT || cf == CF_SEASONAL || cf == CF_DEVSEASONAL ||
           cf == CF_DEVPREDICT || cf == CF_FAILURES;
}

void copy_text(char *dest, size_t width, const std::string &text) {
    std::memset(dest, 0, width);
    std::memcpy(dest, text.data(), std::min(text.size(), width - 1));
}

void read_ds(DocumentReader &in, Document &doc) {
    int ds_line = in.open("ds");
    ds_def_t def{};
    pdp_prep_t pdp{};
    int name_line = 0;
    std::string name = in.escaped("name", false, &name_line);
    int type_line = 0;
    std::string type = in.escaped("type", false, &type_line);
    const int type_code = kov::dst_code(type.c_str());
    if (type_code < 0)
        in.fail(type_line, format("DS '%s': unknown data acquisition function '%s'", name.c_str(),
                                  type.c_str()));
    std::string heartbeat, min, max, cdef;
    int cdef_line = 0;
    if (type_code == DST_COMPUTE) {
        cdef = in.escaped("cdef", false, &cdef_line);
    } else {
        heartbeat = in.leaf("minimal_heartbeat");
        min = in.value_text("min");
        max = in.value_text("max");
    }
    std::string last_ds = in.escaped("last_ds", true);
    pdp.state[PDP_VALUE].val = in.value("value");
    pdp.state[PDP_UNKNOWN_SEC].cnt = in.count("unknown_sec");
    in.close("ds");

    /* The checks of a data source definition, at its end. */
    if (std::string p = kov::check_ds_name(name.c_str()); !p.empty()) in.fail(ds_line, p);
    for (const ds_def_t &other : doc.ds)
        if (std::strncmp(other.ds_name, name.c_str(), DS_NAM_SIZE) == 0)
            in.fail(ds_line, format("duplicate DS name '%s'", name.c_str()));
    copy_text(def.ds_name, DS_NAM_SIZE, name);
    copy_text(def.ds_type, DST_SIZE, type);
    if (type_code != DST_COMPUTE) {
        unsigned long hb = 0;
        double lo = 0, hi = 0;
        if (std::string p = kov::parse_heartbeat(name.c_str(), heartbeat.c_str(), &hb); !p.empty())
            in.fail(ds_line, p);
        if (min == "NaN")
            lo = DNAN;
        else if (std::string p = kov::parse_minimum(name.c_str(), min.c_str(), &lo); !p.empty())
            in.fail(ds_line, p);
        if (max == "NaN")
            hi = DNAN;
        else if (std::string p = kov::parse_maximum(name.c_str(), max.c_str(), &hi); !p.empty())
            in.fail(ds_line, p);
        if (std::string p = kov::check_limits(name.c_str(), lo, hi); !p.empty())
            in.fail(ds_line, p);
        def.params[DS_HEARTBEAT].cnt = hb;
        def.params[DS_MIN].val = lo;
        def.params[DS_MAX].val = hi;
    }
    if (last_ds.size() > LAST_DS_LEN - 1)
        in.fail(ds_line, format("<last_ds> is longer than %d characters", LAST_DS_LEN - 1));
    copy_text(pdp.last_ds, LAST_DS_LEN, last_ds);
    doc.ds.push_back(def);
    doc.pdp.push_back(pdp);
    doc.cdef.push_back(cdef);
    doc.cdef_line.push_back(cdef_line);
}

void read_params(DocumentReader &in, ArchiveDoc &a, int version) {
    in.open("params");
    for (const kov::CfField &f : kov::archive_params) {
        if (!f.of(a.cf, version)) continue;
        int *line = &a.line_of[f.name];
        if (f.type == kov::FieldType::value)
            a.param_text[f.slot] = in.value_text(f.name, line);
        else if (a.cf == CF_FAILURES && f.slot != RRA_DEPENDENT)
            /* the window length and the threshold get create's messages */
            a.param_text[f.slot] = in.leaf(f.name, false, line);
        else
            a.def.params[f.slot].cnt = in.count(f.name, line);
    }
    in.close("params");
}

void read_cdp_entry(DocumentReader &in, ArchiveDoc &a, int version) {
    in.open("ds");
    cdp_prep_t cdp{};
    for (const kov::CfField &f : kov::archive_state) {
        if (!f.of(a.cf, version)) continue;
        switch (f.type) {
        case kov::FieldType::value:
            cdp.state[f.slot].val = in.value(f.name);
            break;
        case kov::FieldType::count:
            cdp.state[f.slot].cnt = in.count(f.name);
            break;
        case kov::FieldType::history: {
            int line = 0;
            a.history.push_back(in.leaf(f.name, false, &line));
            a.history_line.push_back(line);
            break;
        }
        }
    }
    in.close("ds");
    a.cdp.push_back(cdp);
}

/* The checks of an archive, at its end; problems are prefixed with the
 * archive index. */
void check_archive(DocumentReader &in, ArchiveDoc &a, unsigned long index, unsigned long step) {
    /* Each problem is reported on the line of the element that holds it,
     * else on the line of <rra>. */
    auto check = [&](const std::string &problem, int at = 0) {
        if (!problem.empty())
            in.fail(at ? at : a.line, format("archive %lu: %s", index, problem.c_str()));
    };
    auto line_of = [&](const char *name) { return a.line_of[name]; };
    kov_unival_t *p = a.def.params;
    const std::string *text = a.param_text;
    unsigned long ppr = 0, seconds = 0;
    check(kov::parse_count("steps", a.pdp_per_row.c_str(), &ppr), line_of("pdp_per_row"));
    if (is_forecasting(a.cf) && ppr != 1)
        check(format("a %s archive needs pdp_per_row 1", a.def.cf_name), line_of("pdp_per_row"));
    /* No time arithmetic of any operation may overflow on the archive. */
    if (__builtin_mul_overflow(step, ppr, &seconds) ||
        __builtin_mul_overflow(seconds, a.rows, &seconds) ||
        seconds > static_cast<unsigned long>(std::numeric_limits<time_t>::max()))
        check(format("step x pdp_per_row x rows (%lu x %lu x %lu) is too large", step, ppr, a.rows),
              line_of("pdp_per_row"));
    a.def.pdp_per_row = ppr;
    a.def.rows = a.rows;
    if (a.cur_row >= a.rows)
        check(format("<cur_row> %lu is not below the row count %lu", a.cur_row, a.rows),
              line_of("cur_row"));
    switch (a.cf) {
    case CF_AVERAGE:
    case CF_MINIMUM:
    case CF_MAXIMUM:
    case CF_LAST:
        check(kov::parse_xff(text[RRA_XFF].c_str(), &p[RRA_XFF].val), line_of("xff"));
        break;
    case CF_HWPREDICT:
    case CF_MHWPREDICT:
        check(kov::parse_fraction("alpha", text[RRA_ALPHA].c_str(), &p[RRA_ALPHA].val),
              line_of("alpha"));
        check(kov::parse_fraction("beta", text[RRA_BETA].c_str(), &p[RRA_BETA].val),
              line_of("beta"));
        break;
    case CF_SEASONAL:
    case CF_DEVSEASONAL:
        check(kov::parse_fraction("gamma", text[RRA_GAMMA].c_str(), &p[RRA_GAMMA].val),
              line_of("gamma"));
        if (!text[RRA_SMOOTHING_WINDOW].empty())
            check(kov::parse_smoothing_window(text[RRA_SMOOTHING_WINDOW].c_str(),
                                              &p[RRA_SMOOTHING_WINDOW].val),
                  line_of("smoothing_window"));
        if (p[RRA_SMOOTH_ROW].cnt >= a.rows)
            check(format("<smooth_row> %lu is not below the row count %lu", p[RRA_SMOOTH_ROW].cnt,
                         a.rows),
                  line_of("smooth_row"));
        break;
    case CF_FAILURES: {
        for (auto [what, slot] :
             {std::pair{"delta_pos", RRA_DELTA_POS}, std::pair{"delta_neg", RRA_DELTA_NEG}}) {
            double v = 0;
            if (!kov::parse_real(text[slot].c_str(), &v) || !(v > 0))
                check(format("invalid %s '%s': must be a number greater than 0", what,
                             text[slot].c_str()),
                      line_of(what));
            p[slot].val = v;
        }
        unsigned long window = 0, threshold = 0;
        check(kov::parse_window_length(text[RRA_WINDOW_LENGTH].c_str(), &window),
              line_of("window_length"));
        check(kov::parse_failure_threshold(text[RRA_FAILURE_THRESHOLD].c_str(), window, &threshold),
              line_of("failure_threshold"));
        p[RRA_WINDOW_LENGTH].cnt = window;
        p[RRA_FAILURE_THRESHOLD].cnt = threshold;
        for (size_t d = 0; d < a.history.size(); ++d) {
            const std::string &h = a.history[d];
            bool ok = h.size() == window && h.find_first_not_of("01") == std::string::npos;
            if (!ok)
                check(format("<history> must be %lu characters of 0 and 1", window),
                      a.history_line[d]);
            auto *bytes = reinterpret_cast<unsigned char *>(a.cdp[d].state);
            for (size_t k = 0; k < h.size(); ++k)
                bytes[k] = h[k] == '1' ? 1 : 0;
        }
        break;
    }
    default:
        break;
    }
}

void read_rra(DocumentReader &in, Document &doc) {
    ArchiveDoc a;
    a.line = in.open("rra");
    const unsigned long index = doc.rra.size();
    const unsigned long N = doc.ds.size();
    int cf_line = 0;
    std::string cf = in.escaped("cf", false, &cf_line);
    a.cf = kov::cf_code(cf.c_str());
    if (a.cf < 0)
        in.fail(cf_line,
                format("archive %lu: unknown consolidation function '%s'", index, cf.c_str()));
    copy_text(a.def.cf_name, CF_NAM_SIZE, cf);
    a.pdp_per_row = in.leaf("pdp_per_row", false, &a.line_of["pdp_per_row"]);
    a.cur_row = in.count("cur_row", &a.line_of["cur_row"]);
    read_params(in, a, doc.version_number);

    in.open("cdp_prep");
    while (in.next_is("ds"))
        read_cdp_entry(in, a, doc.version_number);
    if (a.cdp.size() != N)
        in.fail(in.peek().line,
                format("<cdp_prep> has %zu entries, expected %lu", a.cdp.size(), N));
    in.close("cdp_prep");

    in.open("database");
    a.first_value = doc.values->size();
    while (in.next_is("row")) {
        in.open("row");
        unsigned long held = 0;
        while (in.next_is("v")) {
            doc.values->append(in.value("v"));
            ++held;
        }
        if (held != N)
            in.fail(in.peek().line, format("<row> holds %lu values, expected %lu", held, N));
        in.close("row");
        ++a.rows;
    }
    if (a.rows == 0) in.fail(in.peek().line, "<database> holds no rows");
    in.close("database");
    in.close("rra");
    check_archive(in, a, index, doc.step);
    doc.rra.push_back(std::move(a));
}

void read_document(DocumentReader &in, Document &doc) {
    in.open("kov");
    int line = 0;
    doc.version = in.escaped("version", false, &line);
    if (doc.version != "0001" && doc.version != "0002" && doc.version != "0003" &&
        doc.version != "0004")
        in.fail(line, format("unsupported version '%s'", doc.version.c_str()));
    doc.version_number = doc.version[3] - '0';
    doc.step = in.count("step", &line);
    if (doc.step < 1) in.fail(line, "step size should be no less than one second");
    doc.last_update = in.count("last_update", &line);
    if (doc.last_update > static_cast<unsigned long>(std::numeric_limits<time_t>::max()))
        in.fail(line, format("invalid number '%lu' in <last_update>", doc.last_update));
    if (doc.version_number >= 3 && in.next_is("last_update_usec")) {
        doc.last_update_usec = in.count("last_update_usec", &line);
        if (doc.last_update_usec >= 1000000)
            in.fail(line, "<last_update_usec> must be below 1000000");
    }
    do
        read_ds(in, doc);
    while (in.next_is("ds"));
    do
        read_rra(in, doc);
    while (in.next_is("rra"));
    in.close("kov");
    Event ev = in.next();
    if (ev.kind != Event::eof)
        in.fail(ev.line, format("expected end of document, found %s", ev.describe().c_str()));
}

/* Builds the records of the document's file, checks what needs the whole
 * document, and writes the file.  0, or -1 with the message set. */
int write_database(Document &doc, const char *xml_name, const char *target, bool range_check,
                   bool force) {
    const unsigned long N = doc.ds.size();
    const unsigned long M = doc.rra.size();
    stat_head_t head{};
    copy_text(head.cookie, sizeof head.cookie, KOV_COOKIE);
    copy_text(head.version, sizeof head.version, doc.version);
    head.float_cookie = KOV_FLOAT_COOKIE;
    head.ds_count = N;
    head.rra_count = M;
    head.step = doc.step;
    live_head_t live{};
    live.last_update = static_cast<time_t>(doc.last_update);
    live.last_update_usec = static_cast<long>(doc.last_update_usec);
    std::vector<rra_def_t> rra_def(M);
    std::vector<cdp_prep_t> cdp(M * N);
    std::vector<rra_ptr_t> rra_ptr(M);
    for (unsigned long a = 0; a < M; ++a) {
        rra_def[a] = doc.rra[a].def;
        rra_ptr[a].cur_row = doc.rra[a].cur_row;
        for (unsigned long d = 0; d < N; ++d)
            cdp[a * N + d] = doc.rra[a].cdp[d];
    }
    kov_t kov;
    kov_init(&kov);
    kov.stat_head = &head;
    kov.ds_def = doc.ds.data();
    kov.rra_def = rra_def.data();
    kov.live_head = &live;
    kov.pdp_prep = doc.pdp.data();
    kov.cdp_prep = cdp.data();
    kov.rra_ptr = rra_ptr.data();

    /* Any data source of the document may be named by an expression. */
    for (unsigned long d = 0; d < N; ++d) {
        if (dst_conv(doc.ds[d].ds_type) != DST_COMPUTE) continue;
        kov_clear_error();
        parseCDEF_DS(doc.cdef[d].c_str(), &kov, static_cast<int>(d));
        if (kov_test_error()) {
            std::string msg = kov_get_error();
            kov_set_error("%s: line %d: DS '%s': %s", xml_name, doc.cdef_line[d], doc.ds[d].ds_name,
                          msg.c_str());
            return -1;
        }
    }
    unsigned long bad = 0;
    if (std::string p = kov::check_archive_links(&kov, nullptr, &bad); !p.empty()) {
        kov_set_error("%s: line %d: archive %lu: %s", xml_name, doc.end_line, bad, p.c_str());
        return -1;
    }
    unsigned long length = 0;
    if (!kov::database_length(&kov, &length)) {
        kov_set_error("database '%s' would be too large", target);
        return -1;
    }
    /* The range check: per data source, its known limits (none for COMPUTE). */
    std::vector<double> lo(N, DNAN), hi(N, DNAN);
    if (range_check) {
        for (unsigned long d = 0; d < N; ++d) {
            if (dst_conv(doc.ds[d].ds_type) == DST_COMPUTE) continue;
            lo[d] = doc.ds[d].params[DS_MIN].val;
            hi[d] = doc.ds[d].params[DS_MAX].val;
        }
    }

    kov::NewFileOptions options;
    options.mode = force ? kov::PublishMode::replace : kov::PublishMode::exclusive;
    /* The i-th row of the document is physical row (cur_row + 1 + i) mod R. */
    options.rows = [&, N](unsigned long rra_idx, unsigned long row, kov_value_t *values) {
        const ArchiveDoc &a = doc.rra[rra_idx];
        const unsigned long first = (a.cur_row + 1) % a.rows;
        const unsigned long i = (row + a.rows - first) % a.rows;
        try {
            doc.values->read(a.first_value + i * N, N, values);
        } catch (const DocumentError &e) {
            /* Nothing may be thrown through the writer, which cleans up. */
            kov_set_error("%s", e.message.c_str());
            return -1;
        }
        if (range_check &&
            (a.cf == CF_AVERAGE || a.cf == CF_MINIMUM || a.cf == CF_MAXIMUM || a.cf == CF_LAST)) {
            for (unsigned long d = 0; d < N; ++d)
                if ((!std::isnan(lo[d]) && values[d] < lo[d]) ||
                    (!std::isnan(hi[d]) && values[d] > hi[d]))
                    values[d] = DNAN;
        }
        return 0;
    };
    kov_clear_error();
    return kov_write_new(target, &kov, options);
}

} // namespace

extern "C" int kov_restore(int argc, char **argv) {
    kov_clear_error();
    static const struct option long_options[] = {{"range-check", no_argument, nullptr, 'r'},
                                                 {"force-overwrite", no_argument, nullptr, 'f'},
                                                 {nullptr, 0, nullptr, 0}};
    bool range_check = false, force = false;
    std::vector<const char *> operands;
    auto option = [&](int opt, const char *) {
        (opt == 'r' ? range_check : force) = true;
        return true;
    };
    if (kov::scan_arguments(argc, argv, "rf", long_options, &operands, option) != 0) return -1;
    if (operands.size() != 2) {
        kov_set_error("%s", usage);
        return -1;
    }
    const char *xml_name = operands[0];
    const char *target = operands[1];
    struct stat st;
    if (!force && lstat(target, &st) == 0) {
        kov_set_error("'%s' already exists; use --force-overwrite to replace it", target);
        return -1;
    }
    /* "-" is standard input, as dump writes to standard output. */
    const bool from_stdin = std::strcmp(xml_name, "-") == 0;
    kov::UniqueFd fd(from_stdin ? -1 : ::open(xml_name, O_RDONLY | O_CLOEXEC));
    if (!from_stdin && !fd) {
        kov_set_error("opening '%s': %s", xml_name, kov_strerror(errno));
        return -1;
    }
    pthread_once(&xml_once, init_xml);
    kov::CNumericScope numeric;
    try {
        Document doc;
        ValueSpill values(target);
        doc.values = &values;
        {
            DocumentReader in(from_stdin ? STDIN_FILENO : fd.get(), xml_name);
            if (!in.ok()) {
                kov_set_error("out of memory in restore");
                return -1;
            }
            read_document(in, doc);
            doc.end_line = in.line();
        }
        values.finish();
        return write_database(doc, xml_name, target, range_check, force);
    } catch (const DocumentError &e) {
        kov_set_error("%s", e.message.c_str());
    } catch (const std::bad_alloc &) {
        kov_set_error("out of memory in restore");
    }
    return -1;
}
