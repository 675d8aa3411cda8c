/*
 * Tests of kov_xport: the row step chosen for the row limit, the table and
 * legends handed out, and that nothing is handed out on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "argv.h"
#include "graph_test_files.h"
#include "test_dir.h"

using namespace graphtest;

namespace {

double row_value(time_t t) {
    return (t / 300) % 5 == 0 ? NAN : static_cast<double>(t % 9000);
}

struct Export {
    int rc = 0;
    int xsize = 0;
    time_t start = 0, end = 0;
    unsigned long step = 0, cols = 0;
    char **legend = nullptr;
    double *data = nullptr;
    ~Export() {
        for (unsigned long c = 0; legend != nullptr && c < cols; ++c)
            kov_freemem(legend[c]);
        kov_freemem(legend);
        kov_freemem(data);
    }
};

void run(Export *x, std::vector<std::string> words) {
    kovtest::Argv args("xport", std::move(words));
    x->rc = kov_xport(args.argc(), args.argv(), &x->xsize, &x->start, &x->end, &x->step, &x->cols,
                      &x->legend, &x->data);
}

class Xport : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.path("fine.kov");
        write_series_file(file, 300, {{"AVERAGE", 2100, 1}},
                          [](const kovtest::RraSpec &, time_t t) { return row_value(t); });
    }
    kovtest::TempDir dir;
    std::string file;
};

TEST_F(Xport, OneWeekWithinFourHundredRows) {
    Export x;
    run(&x, {"-s", num(LU - 7 * 86400), "-e", num(LU), "-m", "400", "--enumds",
             "DEF:a=" + file + ":v:AVERAGE", "CDEF:twice=a,2,*", "XPORT:twice:double", "XPORT:a"});
    ASSERT_EQ(x.rc, 0) << kov_get_error();
    EXPECT_FALSE(kov_test_error());
    EXPECT_EQ(x.step, 1800u);
    EXPECT_EQ(x.start, LU - 7 * 86400);
    EXPECT_EQ(x.end, LU);
    ASSERT_EQ(x.xsize, 336);
    ASSERT_EQ(x.cols, 2u);
    EXPECT_STREQ(x.legend[0], "double");
    EXPECT_STREQ(x.legend[1], "");
    for (int r = 0; r < x.xsize; ++r) {
        /* row r belongs to start + (r + 1) * step: the mean of its six rows */
        double sum = 0;
        int known = 0;
        for (int k = 1; k <= 6; ++k) {
            double v = row_value(x.start + r * 1800 + k * 300);
            if (!std::isnan(v)) sum += v, ++known;
        }
        ASSERT_DOUBLE_EQ(x.data[r * 2 + 1], sum / known) << r;
        ASSERT_DOUBLE_EQ(x.data[r * 2], 2 * sum / known) << r;
    }
}

TEST_F(Xport, RowLimitAndStepWidenTheRows) {
    const struct {
        std::vector<std::string> options;
        unsigned long step;
        int rows;
    } cases[] = {
        /* r = 8640 reduces the rows to 8700 s; eleven aligned rows are too
         * many, so the step grows by that to 17400 s */
        {{"-m", "10"}, 17400, 6},
        {{"--step", "7200"}, 7200, 12}, /* a lower bound for the step */
        /* the day straddles aligned day and two-day bins: three days */
        {{"-m", "1"}, 259200, 1},
        {{}, 300, 288}, /* the default limit of 400 */
    };
    for (const auto &c : cases) {
        Export x;
        std::vector<std::string> words = {"-s", num(LU - 86400), "-e", num(LU)};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back("DEF:a=" + file + ":v:AVERAGE");
        words.push_back("XPORT:a:a");
        run(&x, words);
        ASSERT_EQ(x.rc, 0) << kov_get_error();
        EXPECT_EQ(x.step, c.step);
        EXPECT_EQ(x.xsize, c.rows);
        EXPECT_EQ(static_cast<long long>(x.end - x.start), c.rows * static_cast<long long>(c.step));
    }
}

TEST_F(Xport, FailureHandsOutNothing) {
    Export x;
    x.legend = reinterpret_cast<char **>(&x); /* must be reset, never freed */
    x.data = reinterpret_cast<double *>(&x);
    x.xsize = 77;
    run(&x, {"DEF:a=" + file + ":nope:AVERAGE", "XPORT:a"});
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.legend, nullptr);
    EXPECT_EQ(x.data, nullptr);
    EXPECT_EQ(x.xsize, 77);
    EXPECT_STREQ(kov_get_error(), ("data source 'nope' not found in '" + file + "'").c_str());
}

std::vector<std::string> with_format(std::vector<std::string> w, const char *format) {
    w.push_back("--format");
    w.push_back(format);
    return w;
}

/* The document kov_xport_print writes for words, or the message. */
std::string document(std::vector<std::string> words) {
    kovtest::Argv args("xport", std::move(words));
    char *buf = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    const int rc = kov_xport_print(args.argc(), args.argv(), out);
    std::fclose(out);
    std::string doc = rc == 0 ? std::string(buf, size) : "ERROR: " + std::string(kov_get_error());
    std::free(buf);
    kov_clear_error();
    return doc;
}

TEST_F(Xport, DocumentsInJsonAndCsv) {
    /* four rows of 300 s: fractions that need all their digits, a whole
     * number, an unknown row, and a legend that CSV must quote */
    const std::vector<std::string> elems = {
        "-s",           num(LU - 1200),        "-e",       num(LU), "DEF:a=" + file + ":v:AVERAGE",
        "CDEF:b=a,7,/", "XPORT:a:in \"x\", y", "XPORT:b:b"};
    const std::string t = num(LU - 900);
    EXPECT_EQ(document(with_format(elems, "json")),
              "{\"meta\":{\"start\":" + t + ",\"end\":" + num(LU) +
                  ",\"step\":300,\"rows\":4,\"columns\":2,"
                  "\"legend\":[\"in \\\"x\\\", y\",\"b\"]},\n\"data\":[\n"
                  "[" +
                  t +
                  ",8100,1157.142857142857],\n"
                  "[" +
                  num(LU - 600) +
                  ",8400,1200],\n"
                  "[" +
                  num(LU - 300) +
                  ",8700,1242.857142857143],\n"
                  "[" +
                  num(LU) + ",null,null]]}\n");
    EXPECT_EQ(document(with_format(elems, "csv")),
              "time,\"in \"\"x\"\", y\",b\n" + t + ",8100,1157.142857142857\n" + num(LU - 600) +
                  ",8400,1200\n" + num(LU - 300) + ",8700,1242.857142857143\n" + num(LU) + ",,\n");

    /* xml stays the default and --format xml is the same document */
    const std::string xml = document(elems);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\n<xport>\n", 0), 0u)
        << xml;
    EXPECT_NE(xml.find("<row><t>" + num(LU) + "</t><v>NaN</v><v>NaN</v></row>"), std::string::npos)
        << xml;
    EXPECT_EQ(document(with_format(elems, "xml")), xml);

    EXPECT_EQ(document(with_format(elems, "yaml")), "ERROR: unknown export format 'yaml'");
}

} // namespace
