// Table helpers: data/label column split by name prefix, ordered and random
// train/test splits, a membership test, and a built-in weekly sample series.
#include "support/velora.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace velora;

namespace {

/// Joins collected 1-D columns side by side; a single column stays 1-D. The result
/// is a new array either way, never a view into the caller's table.
nb::object join_columns(const std::vector<nb::object>& columns) {
    // vstack lays each column down as a row and the transpose turns them upright again: three
    // columns of 100 rows become 3 x 100, then 100 x 3. Columns of different types end up in one
    // common type.
    if (columns.size() == 1) return global("np").attr("array")(columns.front());
    nb::list items;
    for (const nb::object& c : columns) items.append(c);
    return global("np").attr("vstack")(items).attr("T");
}

}  // namespace

// First sorts the columns into label and data columns by name, then collects the values by
// position. The input needs a columns attribute even when it is not a DataFrame, and that is read
// before the prefix is checked.
static nb::object data_label_split(nb::object test_data, nb::object label_prefix) {
    nb::object values = is_instance(test_data, global("pd").attr("DataFrame")) ? test_data.attr("values") : test_data;
    nb::object columns = test_data.attr("columns");
    if (label_prefix.is_none() || eq(label_prefix, nb::str(""))) return nb::make_tuple(none(), none());
    nb::object prefix = label_prefix.attr("strip")();
    const Py_ssize_t prefix_len = nb::len(prefix);

    // Label columns: the row-wise one (exactly the prefix) and the feature-wise
    // ones (prefix + number of the data column they label).
    Py_ssize_t rowwise = -1;
    // Maps the position of a data column to the position of its label column, both counted over
    // the whole table. With the prefix "label_" and the columns a, b, label_1, the entry is 1 ->
    // 2: b gets its labels from column 2 and a has none.
    std::map<long long, Py_ssize_t> featurewise;
    std::vector<bool> is_label;
    Py_ssize_t c = 0;
    for (nb::handle name : columns) {
        is_label.push_back(false);
        if (truthy(name.attr("startswith")(prefix))) {
            is_label.back() = true;
            nb::object rest = name[nb::slice(nb::int_(prefix_len), none(), none())];
            if (!truthy(rest)) {
                // If several columns bear exactly the prefix, the last one is used.
                rowwise = c;
            } else {
                nb::object k;
                try {
                    k = to_int(rest);
                } catch (nb::python_error& e) {
                    // Only a failed number conversion is reworded with the column name; other
                    // Python errors go on unchanged.
                    if (!e.matches(PyExc_ValueError)) throw;
                    raise(PyExc_ValueError, "label column " + nb::cast<std::string>(nb::repr(name)) +
                                                " does not end in a column "
                                                "number after the label prefix " +
                                                nb::cast<std::string>(nb::repr(prefix)));
                }
                long long number = 0;
                if (fits_long_long(k, number))  // a number past any position labels nothing
                    featurewise[number] = c;
            }
        }
        ++c;
    }

    const nb::object rows = nb::tuple(nb::object(values.attr("shape")))[0];
    nb::object np = global("np");
    std::vector<nb::object> data_cols, label_cols;
    for (Py_ssize_t d = 0; d < c; ++d) {
        // Label columns stay out of the data even when their number matches no data column.
        if (is_label[std::size_t(d)]) continue;
        data_cols.push_back(values[nb::make_tuple(all_rows(), nb::int_(d))]);
        // A row-wise label column takes precedence, so feature-wise labels are not collected once
        // one was found.
        if (rowwise >= 0) continue;
        auto found = featurewise.find(d);
        // A data column without labels gets a column of NaN, so label column j still belongs to
        // data column j after the label columns are dropped.
        if (found != featurewise.end())
            label_cols.push_back(values[nb::make_tuple(all_rows(), nb::int_(found->second))]);
        else
            label_cols.push_back(np.attr("full")(rows, np.attr("nan")));
    }
    // This check covers the labels as well: without a row-wise column, one label column is pushed
    // for each data column, so join_columns gets no empty list.
    if (data_cols.empty())
        raise(PyExc_AttributeError, "no data columns left: every column name starts with the label prefix");
    nb::object data = join_columns(data_cols);
    nb::object labels =
        rowwise >= 0 ? join_columns({values[nb::make_tuple(all_rows(), nb::int_(rowwise))]}) : join_columns(label_cols);
    return nb::make_tuple(data, labels);
}

// Keeps the row order and cuts once. When test_rows is given it decides alone, and test_size is
// neither used nor checked.
static nb::object train_test_split(nb::object df, nb::object test_size, nb::object test_rows) {
    nb::object n = nb::tuple(nb::object(df.attr("shape")))[0];
    nb::object n_train;
    if (test_rows.is_none()) {
        const double fraction = nb::cast<double>(nb::float_(test_size));
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected too.
        if (!(fraction >= 0.0 && fraction <= 1.0))
            raise(PyExc_ValueError,
                  "test_size must lie between 0 and 1, got " + nb::cast<std::string>(nb::repr(test_size)));
        const double rows = nb::cast<double>(nb::float_(n));
        // Rounding down gives the odd row to the test part: 10 rows with test_size 0.25 give
        // floor(7.5) = 7 training rows and 3 test rows.
        n_train = nb::int_(static_cast<long long>(std::floor((1.0 - fraction) * rows)));
    } else {
        // Both ends are allowed: 0 leaves the test part empty, and the full row count leaves the
        // training part empty.
        if (lt(test_rows, nb::int_(0)) || lt(n, test_rows))
            raise(PyExc_ValueError, "test_rows must lie between 0 and the number of rows (" +
                                        nb::cast<std::string>(nb::str(n)) + "), got " +
                                        nb::cast<std::string>(nb::repr(test_rows)));
        n_train = nb::int_(n - test_rows);
    }
    // Both slices use the same bound, so each row lands in exactly one part.
    nb::object train = df[nb::slice(none(), n_train, none())];
    nb::object test = df[nb::slice(n_train, none(), none())];
    return nb::make_tuple(train, test);
}

// The training part is what remains after dropping the sampled index labels. The index must be
// unique, because drop removes every row that bears a sampled label; an array gets a fresh 0, 1,
// 2... index here.
static nb::object random_train_test_split(nb::object df, nb::object test_size) {
    if (is_instance(df, global("np").attr("ndarray"))) df = global("pd").attr("DataFrame")(df);
    nb::object test = df.attr("sample")(nb::arg("frac") = test_size);
    nb::object train = df.attr("drop")(test.attr("index"));
    return nb::make_tuple(train, test);
}

static bool is_present(nb::object source, nb::object target) {
    nb::object ndarray = global("np").attr("ndarray");
    const bool target_ok = is_str(target) || is_list(target) || is_instance(target, ndarray);
    const bool source_ok = is_list(source) || is_instance(source, ndarray);
    if (!target_ok || !source_ok) {
        nb::object text = nb::str("Comparison of source type {} with target type {} is not supported.")
                              .attr("format")(source.type(), target.type());
        raise(PyExc_Exception, text);
    }
    // A string has to equal a whole element: "a" is not present in ["ab"].
    if (is_str(target) && !contains(source, target)) return false;
    // setdiff1d leaves the distinct target values that source lacks, so order and repeats do not
    // matter. [1, 1, 3] against [1, 2] leaves [3] and gives false; an empty target gives true.
    nb::object missing = global("np").attr("setdiff1d")(target, source);
    return nb::len(missing) == 0;
}

// ---- the sample series ----------------------------------------------------------

namespace {

/// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so it
    // does not shift the months before it.
    z += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
    // down instead of towards zero.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. For day 17293, z is 736761, era 5 and doe
    // 6276, so yoe is (6276 - 4) / 365 = 17 and doy is 67.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 67 gives mp = 337 / 153 = 2, then d = 67 - 61 + 1 = 7 and
    // m = 5, which is 2017-05-07.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

constexpr int kRows = 100;
constexpr long long kFirstDay = 17293;  // 2017-05-07, a Sunday
// Row 30 would have 12 * 2 + 14 * 4 = 80 tenths by the formula, so the spike lifts it from 8.0 to
// 13.0.
constexpr int kSpikeRow = 30;
constexpr int kSpikeTenths = 130;

/// Value of row i in tenths: 1.2 per week inside a seven-week season, 1.4 per season.
int value_tenths(int i) {
    // Row 6 gives 72 tenths and row 7 falls back to 14, the start of the second season.
    return i == kSpikeRow ? kSpikeTenths : 12 * (i % 7) + 14 * (i / 7);
}

}  // namespace

static nb::object load_seasonal_trend() {
    nb::list table;
    for (int i = 0; i < kRows; ++i) {
        int y;
        unsigned mo, d;
        // Steps of seven days keep every row on a Sunday, up to 2019-03-31 for row 99.
        civil_from_days(kFirstDay + 7LL * i, y, mo, d);
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02u-%02u", y, mo, d);
        // An integer number of tenths divided by 10 is the double nearest the decimal value.
        table.append(nb::make_tuple(nb::str(date), nb::float_(value_tenths(i) / 10.0)));
    }
    nb::object pd = global("pd");
    nb::list names;
    names.append("Time");
    names.append("Value");
    nb::object frame = pd.attr("DataFrame")(table, nb::arg("columns") = names);
    // assign() in place of item assignment: pandas takes a frame held only by C++
    // for a temporary and warns of chained assignment.
    nb::dict parsed;
    // The dates enter the frame as text, and this turns them into real timestamps; assign replaces
    // the column in place, so the order Time, Value stays.
    parsed["Time"] = pd.attr("to_datetime")(frame["Time"]);
    return frame.attr("assign")(**parsed);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.def("data_label_split", data_label_split, {"test_data", "label_prefix"},
          "Split a data frame into its data columns and its label columns.\n\n"
          "A column named exactly label_prefix (blanks around it removed) holds one label per\n"
          "row; a column named label_prefix followed by a number k holds the labels of the\n"
          "column at position k. Returns (data, labels) as numpy arrays, 1-D where a single\n"
          "column is collected; (None, None) when label_prefix is None or empty.");
    m.def("train_test_split", train_test_split, {"df", arg("test_size") = 0.2, arg("test_rows") = none()},
          "Split a table into its first rows (training part) and the rest (test part).\n\n"
          "test_rows, when given, is the number of test rows (0 to the number of rows);\n"
          "otherwise test_size, a fraction between 0 and 1, sets it: the training part holds\n"
          "floor(rows * (1 - test_size)) rows.");
    m.def("random_train_test_split", random_train_test_split, {"df", arg("test_size") = 0.2},
          "Split a table into a random test part of round(test_size * rows) rows and the\n"
          "remaining rows; numpy input becomes a pandas DataFrame. Draws from numpy's global\n"
          "random state.");
    m.def("is_present", is_present, {"source", "target"},
          "True when every value of target occurs in source (a list or numpy array);\n"
          "a string target is one value.");
    m.def("load_seasonal_trend", load_seasonal_trend, {},
          "A weekly sample series of 100 rows (columns \"Time\" and \"Value\"): a seven-week\n"
          "season on a rising trend from 2017-05-07, with one spike.");
}
