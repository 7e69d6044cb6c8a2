// Renders rows under a header row as one string: an HTML table or a plain-text
// grid. The text is assembled in C++ (the text forms of floats, ints and
// strings are produced without going through Python objects), and the grid's
// rule lines come from one rewrite pass over the assembled text.
#include "support/velora.h"
#include "kernels/textgrid/textgrid.hpp"

#include <string>
#include <string_view>

using namespace velora;
namespace tg = velora::textgrid;

namespace {

const char* const kFragmentNames[] = {"tablestart",      "tableend",     "headingstart",  "headingend",
                                      "headingpreamble", "datapreamble", "datapostamble", "headingpostamble",
                                      "rowstart",        "rowend",       "rowend1",       "bodyend"};

/// The fragments of one format, read from MAPPING_DICT when a table is rendered.
struct Fragments {
    std::string tablestart, headingstart, headingend, headingpreamble, datapreamble, datapostamble, headingpostamble,
        rowstart, rowend, rowend1, bodyend;
};

/// Output text being built, UTF-8. Text that cannot be UTF-8 (lone surrogates) is
/// carried with the surrogatepass handler and decoded back the same way.
struct Text {
    std::string buf;
    bool surrogates = false;

    void append_str(nb::handle s, bool escape) {
        nb::object keep;
        const std::string_view text = utf8_of(s, keep, surrogates);
        if (escape)
            tg::append_html_escaped(buf, text);
        else
            buf.append(text);
    }

    /// str(value), the way the built-in str writes it.
    void append_value(nb::handle v, bool escape) {
        if (is_exact_float(v)) {
            tg::append_float_repr(buf, to_double(v));
            return;
        }
        if (is_exact_int(v)) {
            long long x;
            if (fits_long_long(v, x)) {
                tg::append_int(buf, x);
                return;
            }
        } else if (is_exact_str(v)) {
            append_str(v, escape);
            return;
        } else if (v.is_none()) {
            buf += "None";
            return;
        } else if (is_bool(v)) {
            buf += truthy(v) ? "True" : "False";
            return;
        }
        append_str(to_str(v), escape);
    }

    nb::object result() const { return str_from_utf8(buf, surrogates); }
};

std::string fragment(nb::handle table, const char* name) {
    nb::object value = table[name];
    if (!is_str(value)) raise(PyExc_TypeError, std::string("fragment '") + name + "' of the table format is not a str");
    return nb::cast<std::string>(value);
}

Fragments read_fragments(nb::handle table) {
    Fragments f;
    f.tablestart = fragment(table, "tablestart");
    f.headingstart = fragment(table, "headingstart");
    f.headingend = fragment(table, "headingend");
    f.headingpreamble = fragment(table, "headingpreamble");
    f.datapreamble = fragment(table, "datapreamble");
    f.datapostamble = fragment(table, "datapostamble");
    f.headingpostamble = fragment(table, "headingpostamble");
    f.rowstart = fragment(table, "rowstart");
    f.rowend = fragment(table, "rowend");
    f.rowend1 = fragment(table, "rowend1");
    f.bodyend = fragment(table, "bodyend");
    return f;
}

/// Calls `each(item)` for every item of `iterable`; lists and tuples are read in place.
template <class F> void for_each_item(nb::handle iterable, F&& each) {
    // A list is read by position as it stands: a cell's __str__ may change the list it sits in.
    for (nb::handle item : iterable) each(item);
}

}  // namespace

/// Renders without validation; the fragments come from MAPPING_DICT[tablefmt].
static nb::object generic(nb::object data, nb::object headers, nb::object tablefmt) {
    nb::object table = global("MAPPING_DICT")[tablefmt];
    const Fragments f = read_fragments(table);
    // Cell and header texts are escaped for an HTML page; the grid shows them as they are.
    const bool escape = is_str(tablefmt) && eq(tablefmt, nb::str("html"));
    const bool grid = is_str(tablefmt) && eq(tablefmt, nb::str("grid"));

    Text out;
    out.buf += f.tablestart;
    out.buf += f.headingstart;
    out.buf += f.rowstart;
    for_each_item(headers, [&](nb::handle h) {
        out.buf += f.headingpreamble;
        out.append_value(h, escape);
        out.buf += f.headingpostamble;
    });
    out.buf += f.rowend;
    out.buf += f.headingend;
    for_each_item(data, [&](nb::handle row) {
        out.buf += f.rowstart;
        for_each_item(row, [&](nb::handle cell) {
            out.buf += f.datapreamble;
            out.append_value(cell, escape);
            out.buf += f.datapostamble;
        });
        out.buf += f.rowend1;
    });
    out.buf += f.bodyend;
    if (!grid) return out.result();

    Py_ssize_t n_headers = nb::len(headers);
    out.buf = tg::grid_rewrite(out.buf, f.headingstart, f.headingend, f.rowend1, std::size_t(n_headers));
    return out.result();
}

static nb::object tabulate(nb::object data, nb::object headers, nb::object tablefmt, nb::object stralign) {
    (void)stralign;
    if (headers.is_none())
        raise(PyExc_TypeError,
              "tabulate() missing 1 required positional argument: 'headers'. Provide 'header' argument as a "
              "list of strings and length equal to the number of columns with unique column names in "
              "resulting table.");
    nb::object n_headers = nb::int_(nb::len(headers));
    nb::object first_row = data[nb::int_(0)];
    nb::object n_first = nb::int_(nb::len(first_row));
    if (!eq(n_headers, n_first)) {
        nb::object text = nb::str(
                              "Length of 'headers' and 'data' is not matching. Length of 'headers' is {} "
                              "whereas length of 'data' (1st row) is {}.")
                              .attr("format")(nb::str(n_headers), nb::str(n_first));
        raise(PyExc_ValueError, text);
    }
    if (eq(tablefmt, nb::str("html")) || eq(tablefmt, nb::str("grid")))
        return global("_generic")(data, headers, tablefmt);
    raise(PyExc_Exception, nb::str("{} format is currently not supported").attr("format")(tablefmt));
}

static nb::dict format_table(const char* const* texts) {
    nb::dict d;
    for (std::size_t i = 0; i < 12; ++i) d[kFragmentNames[i]] = nb::str(texts[i]);
    return d;
}

VELORA_MODULE(m) {
    // Fragment texts in the order of kFragmentNames.
    static const char* const html[] = {"<table>",
                                       "</table>",
                                       "<thead>",
                                       "</thead><tbody>",
                                       "<th style=\"text-align: right;\">",
                                       "<td style=\"text-align: right;\">",
                                       "</td>",
                                       "</th>",
                                       "<tr>",
                                       "</tr>",
                                       "</tr>",
                                       "</tbody></table>"};
    static const char* const grid[] = {"", "", "+--------", "+========", "|", "|", "|", "|", "", "", "+---------", ""};
    nb::dict mapping;
    mapping["html"] = format_table(html);
    mapping["grid"] = format_table(grid);
    m.set("MAPPING_DICT", mapping);

    m.def("tabulate", tabulate,
          {"data", arg("headers") = none(), arg("tablefmt") = "html", arg("stralign") = "notused_legacy"},
          "Return the table as a string formatted according to tablefmt.\n\n"
          "tablefmt supports only \"html\" and \"grid\".\n\n"
          "data : list of lists; each inner list becomes a row.\n"
          "headers : list of strings, as long as the rows.\n"
          "stralign : accepted and ignored.");
    m.def("_generic", generic, {"data", "headers", arg("tablefmt") = "html"},
          "Render data under headers with the fragments of MAPPING_DICT[tablefmt], without validation.");
}
