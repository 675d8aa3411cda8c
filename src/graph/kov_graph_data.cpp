/*
 * kov_graph_data.cpp: the data engine that graph and xport share.
 *
 * In word order: every DEF is fetched from its file (the daemon flushed
 * first, the archive chosen as the fetch operation chooses it), reduced to
 * its requested resolution and moved by its SHIFTs; every CDEF is
 * evaluated by the RPN engine over a common grid of its inputs; every VDEF
 * reduces a series to one value and time.  Then graph gets the value of
 * each pixel column and the stacked tops of its LINE and AREA elements,
 * and xport gets its table of rows.
 *
 * A series value i covers (start + i*step, start + (i+1)*step]; all time
 * divisions below are floor or ceiling divisions that hold for negative
 * times too.
 */
#include "graph/kov_graph.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <tuple>

#include "kov_fetch.h"
#include "kov_internal.h"
#include "kov_ops.h"

namespace {

/* No series may hold more values than this. */
constexpr unsigned long long MAX_POINTS = 20000000ULL;

/* Rows read at a time when a DEF is reduced while it is read. */
constexpr long long kSliceRows = 16384;

long long floor_div(long long a, long long b) {
    long long q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
long long ceil_div(long long a, long long b) {
    return -floor_div(-a, b);
}
long long floor_to(long long t, long long s) {
    return floor_div(t, s) * s;
}
long long ceil_to(long long t, long long s) {
    return ceil_div(t, s) * s;
}

const char *cf_keyword(int cf) {
    const char *name = kov::cf_keyword(cf);
    return name != nullptr ? name : "?";
}

/* Consolidates values by cf (AVERAGE, MIN, MAX, LAST), ignoring unknown
 * ones; unknown when none is known. */
struct Consolidator {
    int cf;
    double acc = 0;
    unsigned long known = 0;
    void add(double v) {
        if (std::isnan(v)) return;
        if (known == 0) {
            acc = v;
        } else {
            switch (cf) {
            case CF_MINIMUM:
                acc = std::min(acc, v);
                break;
            case CF_MAXIMUM:
                acc = std::max(acc, v);
                break;
            case CF_LAST:
                acc = v;
                break;
            default:
                acc += v;
                break;
            }
        }
        ++known;
    }
    double result() const {
        if (known == 0) return DNAN;
        return cf == CF_AVERAGE || (cf != CF_MINIMUM && cf != CF_MAXIMUM && cf != CF_LAST)
                   ? acc / static_cast<double>(known)
                   : acc;
    }
};

int out_of_memory(const gr_image_t *im) {
    kov_set_error(im->xport ? "out of memory in xport" : "out of memory in graph");
    return -1;
}

int too_many(unsigned long long count, const std::string &vname) {
    kov_set_error("too many data points (%llu) for '%s'", count, vname.c_str());
    return -1;
}

/* The requested resolution r0 of the operation. */
unsigned long base_resolution(const gr_image_t *im) {
    const long long range = static_cast<long long>(im->end) - static_cast<long long>(im->start);
    if (im->xport) {
        unsigned long r = static_cast<unsigned long>(
            ceil_div(range, static_cast<long long>(std::max<unsigned long>(im->maxrows, 1))));
        return std::max<unsigned long>({r, im->step, 1});
    }
    if (im->step > 0) return im->step;
    long w = im->graph_width > 0 ? im->graph_width : im->width;
    return std::max<unsigned long>(static_cast<unsigned long>(ceil_div(range, std::max(w, 1L))), 1);
}

/* The key under which one fetch is shared by identical DEFs. */
using FetchKey =
    std::tuple<std::string, std::string, int, int, unsigned long, time_t, time_t, std::string>;

/*
 * Reads column col of the rows labelled (from_t, to_t] (multiples of the
 * row interval) of an archive whose first value lies at byte base, from a
 * descriptor of the file with pread; rows the archive does not hold are
 * unknown.  Reading through the descriptor, not the file's mapping, keeps
 * the pages read out of the process, so a long reduced range costs no
 * more memory than a short one.  False with the message set.
 */
bool read_column_slice(int fd, const char *filename, const kov::ArchiveClock &clock,
                       unsigned long base, unsigned long n_ds, unsigned long col, long long from_t,
                       long long to_t, std::vector<double> *vals, std::vector<double> *buffer) {
    const long long S = static_cast<long long>(clock.interval);
    vals->assign(static_cast<size_t>((to_t - from_t) / S), DNAN);
    const long long lo = std::max(from_t + S, static_cast<long long>(clock.oldest));
    const long long hi = std::min(to_t, static_cast<long long>(clock.newest));
    const size_t row_bytes = n_ds * sizeof(double);
    for (long long t = lo; t <= hi;) {
        const unsigned long row = clock.row_of(static_cast<time_t>(t));
        const unsigned long run = static_cast<unsigned long>(
            std::min<long long>((hi - t) / S + 1, static_cast<long long>(clock.rows - row)));
        buffer->resize(run * n_ds);
        const size_t want = run * row_bytes;
        size_t got = 0;
        while (got < want) {
            ssize_t k = pread(fd, reinterpret_cast<char *>(buffer->data()) + got, want - got,
                              static_cast<off_t>(base + row * row_bytes + got));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                kov_set_error("reading '%s': unexpected end of file", filename);
                return false;
            }
            got += static_cast<size_t>(k);
        }
        const size_t first = static_cast<size_t>((t - from_t) / S - 1);
        for (unsigned long i = 0; i < run; ++i) {
            const double v = (*buffer)[i * n_ds + col];
            (*vals)[first + i] = std::isnan(v) ? DNAN : v;
        }
        t += static_cast<long long>(run) * S;
    }
    return true;
}

/* Fetches the column of e's data source for the window [from, to] at
 * resolution r, reduced to r, into *out (start not yet shifted). */
int fetch_def(gr_image_t *im, gr_elem_t *e, unsigned long r, time_t from, time_t to,
              gr_series_t *out) {
    const char *address = e->has_def_daemon ? e->def_daemon.c_str()
                          : im->has_daemon  ? im->daemon.c_str()
                                            : nullptr;
    if (kov::flush_daemon_first(address, e->file.c_str()) != 0) return -1;

    kov::Database db;
    if (!db.open(e->file.c_str(), KOV_READONLY | kov::OPEN_PREAD)) return -1;
    kov_t &kov = db.kov();
    kov_file_t *file = db.file();
    /* Closes the file on every path; a failure to close after a good read
     * is a failure too. */
    auto finish = [&](int rc) { return db.close() != 0 ? -1 : rc; };
    long ds = -1;
    for (unsigned long i = 0; i < kov.stat_head->ds_count; ++i)
        if (strnlen(kov.ds_def[i].ds_name, DS_NAM_SIZE) < DS_NAM_SIZE &&
            e->ds_name == kov.ds_def[i].ds_name)
            ds = static_cast<long>(i);
    if (ds < 0) {
        kov_set_error("data source '%s' not found in '%s'", e->ds_name.c_str(), e->file.c_str());
        return finish(-1);
    }
    e->last_update = kov.live_head->last_update;
    long rra = kov::choose_archive(&kov, e->cf, from, r);
    if (rra < 0) {
        kov_set_error("'%s' has no %s archive", e->file.c_str(), cf_keyword(e->cf));
        return finish(-1);
    }
    const long long sk =
        static_cast<long long>(kov::archive_clock(&kov, static_cast<unsigned long>(rra)).interval);
    if (sk > 0) {
        unsigned long long count =
            static_cast<unsigned long long>((ceil_to(to, sk) - floor_to(from, sk)) / sk);
        if (count > MAX_POINTS) {
            too_many(count, e->vname);
            return finish(-1);
        }
    }
    out->cf =
        e->reduce_cf >= 0 ? e->reduce_cf
        : (e->cf == CF_AVERAGE || e->cf == CF_MINIMUM || e->cf == CF_MAXIMUM || e->cf == CF_LAST)
            ? e->cf
            : CF_AVERAGE;
    const unsigned long n_ds = kov.stat_head->ds_count;
    const unsigned long col = static_cast<unsigned long>(ds);
    kov::FetchedRows rows;
    if (sk <= 0 || sk >= static_cast<long long>(r)) {
        if (kov::copy_archive_rows(file, &kov, e->file.c_str(), static_cast<unsigned long>(rra),
                                   from, to, &rows) != 0)
            return finish(-1);
        if (finish(0) != 0) return -1;
        out->start = rows.start;
        out->step = rows.step;
        out->values.resize(rows.rows);
        for (unsigned long i = 0; i < rows.rows; ++i)
            out->values[i] = rows.data.get()[i * n_ds + col];
        return 0;
    }
    /* Reduction: the fetched labels in (g*sd - sd, g*sd] become one value.
     * The rows are read a slice of whole groups at a time, and the pages
     * of each slice are handed back, so memory stays bounded by the
     * reduced series however long the range is. */
    const long long s = sk;
    const long long sd = ceil_div(static_cast<long long>(r), s) * s;
    const long long f_start = floor_to(from, s), f_end = ceil_to(to, s);
    const long long a = floor_to(f_start, sd), b = ceil_to(f_end, sd);
    const unsigned long n = static_cast<unsigned long>((b - a) / sd);
    out->start = static_cast<time_t>(a);
    out->step = static_cast<unsigned long>(sd);
    out->values.assign(n, DNAN);
    const unsigned long per_slice =
        std::max<unsigned long>(1, static_cast<unsigned long>(kSliceRows * s / sd));
    /* a descriptor of the same file (same length) for the slices; when the
     * name no longer leads to it, the rows are read through the mapping */
    kov::UniqueFd fd(open(e->file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    const bool by_fd = fd.get() >= 0 && fstat(fd.get(), &st) == 0 &&
                       static_cast<unsigned long>(st.st_size) == file->file_len;
    const kov::ArchiveClock clock = kov::archive_clock(&kov, static_cast<unsigned long>(rra));
    unsigned long base = file->header_len;
    for (long k = 0; k < rra; ++k)
        base += kov.rra_def[k].rows * n_ds * sizeof(double);
    std::vector<double> vals, buffer;
    for (unsigned long g0 = 0; g0 < n; g0 += per_slice) {
        const unsigned long g1 = std::min(n, g0 + per_slice);
        const long long from_t = std::max(a + static_cast<long long>(g0) * sd, f_start);
        const long long to_t = std::min(a + static_cast<long long>(g1) * sd, f_end);
        if (from_t >= to_t) continue;
        if (by_fd) {
            if (!read_column_slice(fd.get(), e->file.c_str(), clock, base, n_ds, col, from_t, to_t,
                                   &vals, &buffer))
                return finish(-1);
        } else {
            if (kov::copy_archive_rows(file, &kov, e->file.c_str(), static_cast<unsigned long>(rra),
                                       static_cast<time_t>(from_t), static_cast<time_t>(to_t),
                                       &rows) != 0)
                return finish(-1);
            vals.resize(rows.rows);
            for (unsigned long i = 0; i < rows.rows; ++i)
                vals[i] = rows.data.get()[i * n_ds + col];
            rows = kov::FetchedRows();
        }
        /* value i of the slice carries the label from_t + (i + 1) s */
        size_t i = 0;
        for (unsigned long g = g0; g < g1; ++g) {
            Consolidator c{out->cf};
            const long long group_end = a + static_cast<long long>(g + 1) * sd;
            while (i < vals.size() && from_t + static_cast<long long>(i + 1) * s <= group_end) {
                c.add(vals[i]);
                ++i;
            }
            out->values[g] = c.result();
        }
    }
    return finish(0);
}

int compute_defs(gr_image_t *im, unsigned long r0) {
    std::map<FetchKey, size_t> shared; /* fetch -> unshifted series index */
    std::vector<gr_series_t> unshifted;
    for (gr_elem_t &e : im->elems) {
        if (e.type != GF_DEF) continue;
        const unsigned long r = e.def_step > 0 ? e.def_step : r0;
        const time_t from = static_cast<time_t>(e.win_start - e.shift);
        const time_t to = static_cast<time_t>(e.win_end - e.shift);
        const std::string address = e.has_def_daemon ? e.def_daemon
                                    : im->has_daemon ? im->daemon
                                                     : std::string();
        FetchKey key{e.file, e.ds_name, e.cf, e.reduce_cf, r, from, to, address};
        auto it = shared.find(key);
        if (it == shared.end()) {
            gr_series_t s;
            if (fetch_def(im, &e, r, from, to, &s) != 0) return -1;
            unshifted.push_back(std::move(s));
            it = shared.emplace(key, unshifted.size() - 1).first;
        }
        gr_series_t s = unshifted[it->second];
        s.start = static_cast<time_t>(s.start + e.shift);
        im->series.push_back(std::move(s));
        e.series = static_cast<long>(im->series.size() - 1);
        im->last_update_max = std::max(im->last_update_max, e.last_update);
    }
    return 0;
}

/* The series of element i (a DEF or CDEF already computed). */
const gr_series_t &series_of(const gr_image_t *im, long i) {
    return im->series[static_cast<size_t>(im->elems[static_cast<size_t>(i)].series)];
}

int compute_cdef(gr_image_t *im, size_t idx, unsigned long r0) {
    gr_elem_t &e = im->elems[idx];
    size_t count = 0;
    while (e.nodes.get()[count].op != RPN_END)
        ++count;
    std::vector<rpn_node_t> nodes(e.nodes.get(), e.nodes.get() + count + 1);

    /* VDEF names become numbers; the other names are the inputs. */
    std::vector<long> inputs;
    int cf = -1;
    for (rpn_node_t &n : nodes) {
        if (n.op != RPN_VARIABLE && n.op != RPN_PREV_OF) continue;
        const gr_elem_t &ref = im->elems[static_cast<size_t>(n.var_index)];
        if (ref.type == GF_VDEF) {
            n.op = RPN_NUMBER;
            n.val = ref.value;
            continue;
        }
        if (cf < 0) cf = series_of(im, n.var_index).cf;
        if (std::find(inputs.begin(), inputs.end(), n.var_index) == inputs.end())
            inputs.push_back(n.var_index);
    }

    long long S = 0, from = 0, to = 0;
    for (long in : inputs) {
        const gr_series_t &s = series_of(im, in);
        const long long a = s.start;
        const long long b =
            a + static_cast<long long>(s.values.size()) * static_cast<long long>(s.step);
        S = std::gcd(S, static_cast<long long>(s.step));
        from = in == inputs[0] ? a : std::max(from, a);
        to = in == inputs[0] ? b : std::min(to, b);
    }
    if (inputs.empty()) S = static_cast<long long>(r0);
    if (inputs.empty() || from >= to) {
        from = im->start;
        to = im->end;
    }
    const long long a = floor_to(from, S), b = ceil_to(to, S);
    const unsigned long long n = static_cast<unsigned long long>((b - a) / S);
    if (n > MAX_POINTS) return too_many(n, e.vname);

    /* One resampled array per input, with an unknown element after the
     * last position so that window reads stay inside. */
    std::vector<std::vector<double>> arrays(inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
        const gr_series_t &s = series_of(im, inputs[k]);
        arrays[k].assign(n + 1, DNAN);
        for (unsigned long long p = 0; p < n; ++p)
            arrays[k][p] =
                gr_series_at(s, static_cast<time_t>(a + static_cast<long long>(p + 1) * S));
    }
    for (rpn_node_t &node : nodes) {
        if (node.op != RPN_VARIABLE && node.op != RPN_PREV_OF) continue;
        size_t k = static_cast<size_t>(std::find(inputs.begin(), inputs.end(), node.var_index) -
                                       inputs.begin());
        node.history = arrays[k].data();
        node.stride = 1;
        node.var_step = static_cast<long>(S);
    }

    gr_series_t out;
    out.start = static_cast<time_t>(a);
    out.step = static_cast<unsigned long>(S);
    out.cf = cf < 0 ? CF_AVERAGE : cf;
    out.values.assign(n, DNAN);
    rpn_stack_t stack;
    rpnstack_init(&stack);
    for (unsigned long long p = 0; p < n; ++p) {
        if (rpn_calc(nodes.data(), &stack, static_cast<long>(a + static_cast<long long>(p + 1) * S),
                     out.values.data(), static_cast<int>(p)) != 0) {
            rpnstack_free(&stack);
            std::string inner = kov_get_error();
            kov_set_error("CDEF '%s': %s", e.vname.c_str(), inner.c_str());
            return -1;
        }
    }
    rpnstack_free(&stack);
    im->series.push_back(std::move(out));
    e.series = static_cast<long>(im->series.size() - 1);
    return 0;
}

} // namespace

/* The VDEF function fn over series s (p the percentile); value and time. */
void gr_vdef_compute(const gr_series_t &s, gr_vdef_fn_t fn, double p, double *value, time_t *time,
                     bool *time_known) {
    const std::vector<double> &v = s.values;
    const size_t n = v.size();
    auto label = [&](size_t i) {
        return static_cast<time_t>(s.start +
                                   static_cast<long long>(i + 1) * static_cast<long long>(s.step));
    };
    *value = DNAN;
    *time_known = false;
    std::vector<double> known;
    for (double x : v)
        if (!std::isnan(x)) known.push_back(x);
    const double m = static_cast<double>(known.size());
    switch (fn) {
    case VDEF_MAXIMUM:
    case VDEF_MINIMUM:
    case VDEF_FIRST:
    case VDEF_LAST: {
        long best = -1;
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(v[i])) continue;
            bool take = best < 0 || (fn == VDEF_MAXIMUM && v[i] > v[static_cast<size_t>(best)]) ||
                        (fn == VDEF_MINIMUM && v[i] < v[static_cast<size_t>(best)]) ||
                        fn == VDEF_LAST;
            if (take) best = static_cast<long>(i);
        }
        if (best >= 0) {
            *value = v[static_cast<size_t>(best)];
            *time = label(static_cast<size_t>(best));
            *time_known = true;
        }
        return;
    }
    case VDEF_AVERAGE:
    case VDEF_STDEV:
    case VDEF_TOTAL: {
        if (known.empty()) return;
        double sum = 0;
        for (double x : known)
            sum += x;
        if (fn == VDEF_TOTAL) {
            *value = sum * static_cast<double>(s.step);
            return;
        }
        const double mean = sum / m;
        if (fn == VDEF_AVERAGE) {
            *value = mean;
            return;
        }
        double sq = 0;
        for (double x : known)
            sq += (x - mean) * (x - mean);
        *value = std::sqrt(sq / m);
        return;
    }
    case VDEF_PERCENT:
    case VDEF_PERCENTNAN: {
        std::vector<double> sorted = fn == VDEF_PERCENT ? v : known;
        if (known.empty() || sorted.empty()) return;
        /* unknown below every number */
        std::stable_sort(sorted.begin(), sorted.end(), [](double x, double y) {
            if (std::isnan(x)) return !std::isnan(y);
            if (std::isnan(y)) return false;
            return x < y;
        });
        const double cnt = static_cast<double>(sorted.size());
        long long k = static_cast<long long>(std::ceil(p * cnt / 100.0 - 1e-9));
        k = std::clamp<long long>(k, 1, static_cast<long long>(sorted.size()));
        *value = sorted[static_cast<size_t>(k - 1)];
        return;
    }
    case VDEF_LSLSLOPE:
    case VDEF_LSLINT:
    case VDEF_LSLCORREL: {
        double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0, cnt = 0;
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(v[i])) continue;
            const double x = static_cast<double>(i + 1), y = v[i];
            sx += x;
            sy += y;
            sxy += x * y;
            sxx += x * x;
            syy += y * y;
            cnt += 1;
        }
        if (cnt < 2) return;
        const double den = cnt * sxx - sx * sx;
        if (den == 0) return;
        const double slope = (cnt * sxy - sx * sy) / den;
        if (fn == VDEF_LSLSLOPE) {
            *value = slope;
        } else if (fn == VDEF_LSLINT) {
            *value = (sy - slope * sx) / cnt;
        } else {
            const double d2 = den * (cnt * syy - sy * sy);
            if (d2 <= 0) return;
            *value = (cnt * sxy - sx * sy) / std::sqrt(d2);
        }
        return;
    }
    }
}

namespace {

/* The pixel columns of a series for the graph range and width w. */
std::vector<double> columns_of(const gr_series_t &s, time_t start, time_t end, long w) {
    std::vector<double> col(static_cast<size_t>(w), DNAN);
    const double P = static_cast<double>(end - start) / static_cast<double>(w);
    const double a = static_cast<double>(s.start), st = static_cast<double>(s.step);
    const long long n = static_cast<long long>(s.values.size());
    auto at_middle = [&](long i) {
        const double t = static_cast<double>(start) + (static_cast<double>(i) + 0.5) * P;
        long long idx = static_cast<long long>(std::ceil((t - a) / st)) - 1;
        return idx >= 0 && idx < n ? s.values[static_cast<size_t>(idx)] : DNAN;
    };
    for (long i = 0; i < w; ++i) {
        if (st >= P) {
            col[static_cast<size_t>(i)] = at_middle(i);
            continue;
        }
        /* labels a + (j+1) st in (cs, ce] */
        const double cs = static_cast<double>(start) + static_cast<double>(i) * P;
        const double ce = static_cast<double>(start) + static_cast<double>(i + 1) * P;
        long long lo = static_cast<long long>(std::floor((cs - a) / st));
        long long hi = static_cast<long long>(std::floor((ce - a) / st)) - 1;
        lo = std::max(lo, 0LL);
        hi = std::min(hi, n - 1);
        if (lo > hi) {
            col[static_cast<size_t>(i)] = at_middle(i);
            continue;
        }
        Consolidator c{s.cf};
        for (long long j = lo; j <= hi; ++j)
            c.add(s.values[static_cast<size_t>(j)]);
        col[static_cast<size_t>(i)] = c.result();
    }
    return col;
}

int compute_columns(gr_image_t *im) {
    const long w = im->graph_width > 0 ? im->graph_width : im->width;
    const std::vector<double> *base = nullptr;
    for (gr_elem_t &e : im->elems) {
        if (e.type != GF_LINE && e.type != GF_AREA && e.type != GF_TICK) continue;
        e.columns = columns_of(series_of(im, e.ref), im->start, im->end, w);
        if (e.type == GF_TICK) continue;
        e.tops = e.columns;
        if (e.stack && base != nullptr)
            for (size_t i = 0; i < e.tops.size(); ++i)
                e.tops[i] = (*base)[i] + e.columns[i];
        base = &e.tops;
    }
    return 0;
}

int compute_xport(gr_image_t *im, unsigned long r0) {
    unsigned long long L = 1;
    for (size_t i = 0; i < im->elems.size(); ++i) {
        const gr_elem_t &e = im->elems[i];
        if (e.type != GF_XPORT) continue;
        im->xport_cols.push_back(static_cast<long>(i));
        const unsigned long long s = series_of(im, e.ref).step;
        L = L / std::gcd(L, s) * s;
        if (L > (1ULL << 40)) return out_of_memory(im);
    }
    const long long l = static_cast<long long>(L);
    long long Sx = l * std::max<long long>(1, ceil_div(static_cast<long long>(r0), l));
    long long a = 0, b = 0, rows = 0;
    /* S_x grows by L until the rows fit.  Since S_x starts at no less than
     * range / maxrows, a few steps do unless maxrows is tiny against a long
     * range; then the growth doubles after many steps so the loop ends. */
    long long grow = l;
    for (long tries = 0;; ++tries) {
        a = floor_to(im->start, Sx);
        b = ceil_to(im->end, Sx);
        rows = (b - a) / Sx;
        if (rows <= static_cast<long long>(im->maxrows)) break;
        if (tries > 100000 && grow < (1LL << 40)) grow *= 2;
        Sx += grow;
    }
    const size_t cols = im->xport_cols.size();
    im->xport_start = static_cast<time_t>(a);
    im->xport_end = static_cast<time_t>(b);
    im->xport_step = static_cast<unsigned long>(Sx);
    im->xport_rows = static_cast<unsigned long>(rows);
    im->xport_data.assign(static_cast<size_t>(rows) * cols, DNAN);
    for (size_t c = 0; c < cols; ++c) {
        const gr_series_t &s = series_of(im, im->elems[static_cast<size_t>(im->xport_cols[c])].ref);
        const long long st = static_cast<long long>(s.step);
        for (long long m = 0; m < rows; ++m) {
            /* labels s.start + (j+1) st in (a + m Sx, a + (m+1) Sx] */
            const long long lo_t = a + m * Sx, hi_t = a + (m + 1) * Sx;
            long long lo = std::max(floor_div(lo_t - s.start, st), 0LL);
            long long hi = std::min(floor_div(hi_t - s.start, st) - 1,
                                    static_cast<long long>(s.values.size()) - 1);
            Consolidator cons{s.cf};
            for (long long j = lo; j <= hi; ++j)
                cons.add(s.values[static_cast<size_t>(j)]);
            im->xport_data[static_cast<size_t>(m) * cols + c] = cons.result();
        }
    }
    return 0;
}

} // namespace

int gr_compute_data(gr_image_t *im) {
    kov::CNumericScope numeric;
    const unsigned long r0 = base_resolution(im);
    try {
        im->series.clear();
        if (compute_defs(im, r0) != 0) return -1;
        for (size_t i = 0; i < im->elems.size(); ++i) {
            gr_elem_t &e = im->elems[i];
            if (e.type == GF_CDEF) {
                if (compute_cdef(im, i, r0) != 0) return -1;
            } else if (e.type == GF_VDEF) {
                gr_vdef_compute(series_of(im, e.vdef_source), e.vdef_fn, e.percentile, &e.value,
                                &e.time, &e.time_known);
            } else if ((e.type == GF_HRULE || e.type == GF_VRULE) && e.ref >= 0) {
                const gr_elem_t &v = im->elems[static_cast<size_t>(e.ref)];
                e.value = v.value;
                e.time = v.time;
                e.time_known = v.time_known;
            }
        }
        if (im->xport) return compute_xport(im, r0);
        return compute_columns(im);
    } catch (const std::bad_alloc &) {
        return out_of_memory(im);
    }
}
