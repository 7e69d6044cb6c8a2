import html
import random
from fractions import Fraction

import numpy as np
import pytest

from tests.deps.qarn.utils import tabulate_reference
import velora_ts_libs.deps.qarn.utils.qarn_tabulate as qt
from velora_ts_libs.deps.qarn.utils.qarn_tabulate import MAPPING_DICT, tabulate

TH = '<th style="text-align: right;">'
TD = '<td style="text-align: right;">'
TOP, HEAD, ROW = "+--------", "+========", "+---------"


def reference(data, headers, tablefmt):
    return tabulate_reference.reference(data, headers, tablefmt, MAPPING_DICT)


def test_mapping_dict_fragments():
    assert list(MAPPING_DICT) == ["html", "grid"]
    names = ["tablestart", "tableend", "headingstart", "headingend", "headingpreamble", "datapreamble",
             "datapostamble", "headingpostamble", "rowstart", "rowend", "rowend1", "bodyend"]
    assert list(MAPPING_DICT["html"]) == list(MAPPING_DICT["grid"]) == names
    assert list(MAPPING_DICT["html"].values()) == [
        "<table>", "</table>", "<thead>", "</thead><tbody>", TH, TD, "</td>", "</th>", "<tr>", "</tr>", "</tr>",
        "</tbody></table>"]
    assert list(MAPPING_DICT["grid"].values()) == ["", "", TOP, HEAD, "|", "|", "|", "|", "", "", ROW, ""]


def test_worked_example_html():
    text = tabulate([[1, 2], [3, 4]], headers=["a", "b"], tablefmt="html")
    assert text == ("<table><thead><tr>" + TH + "a</th>" + TH + "b</th></tr></thead><tbody>"
                    "<tr>" + TD + "1</td>" + TD + "2</td></tr>"
                    "<tr>" + TD + "3</td>" + TD + "4</td></tr></tbody></table>")
    assert text.count("</table>") == 1
    assert tabulate([[1, 2], [3, 4]], ["a", "b"]) == text     # html is the default


def test_worked_example_grid():
    assert tabulate([[1, 2], [3, 4]], headers=["a", "b"], tablefmt="grid") == (
        "+--------+--------+\n"
        "|a|b|+========+========+\n"
        "|1|2|+---------+---------+\n"
        "|3|4|+---------+---------+\n")


def test_one_cell_grid():
    assert tabulate([[5]], ["x"], "grid") == "+--------+\n|x|+========+\n|5|+---------+\n"


@pytest.mark.parametrize("row, line", [
    (["a", "", "b"], "|a||b|"),
    (["", "x", "y"], "||x|y|"),
])
def test_grid_empty_cells_show_as_adjacent_bars(row, line):
    text = tabulate([row], ["h1", "h2", "h3"], tablefmt="grid")
    assert text.splitlines()[2] == line + ROW * 3 + "+"


def test_rows_after_the_first_keep_their_own_cells():
    text = tabulate([[1, 2], [3], [4, 5, 6]], ["a", "b"], tablefmt="grid")
    assert text.splitlines()[3:] == ["|3|" + ROW * 2 + "+", "|4|5|6|" + ROW * 2 + "+"]
    assert tabulate([[1, 2], [3]], ["a", "b"]).endswith("<tr>" + TD + "3</td></tr></tbody></table>")


def test_html_escapes_cell_and_header_text():
    text = tabulate([["<script>alert('x')</script>", "a & b"]], ["<h>", '"q"'])
    assert TH + "&lt;h&gt;</th>" in text and TH + '"q"</th>' in text
    assert TD + "&lt;script&gt;alert('x')&lt;/script&gt;</td>" in text
    assert TD + "a &amp; b</td>" in text
    assert "<script>" not in text


def test_grid_writes_text_as_it_is_and_rewrites_markers_in_it():
    text = tabulate([["<b>", "x||y", TOP]], ["h1", "h2", "h3"], tablefmt="grid")
    assert text.splitlines()[2:4] == ["|<b>|x|y|" + TOP * 3 + "+", "|" + ROW * 3 + "+"]


def test_cells_are_written_with_str():
    class Cell:
        def __str__(self):
            return "cell!"

    values = [0.1, 1e16, 1e-5, -0.0, float("nan"), float("-inf"), 2 ** 70, -3, True, None, np.float64(0.25),
              np.int32(7), Fraction(1, 3), "é€😀", b"by", Cell(), (1, 2)]
    headers = [f"c{i}" for i in range(len(values))]
    for fmt in ("html", "grid"):
        assert tabulate([values], headers, fmt) == reference([values], headers, fmt)
    text = tabulate([values], headers)
    for v in values:
        assert TD + html.escape(str(v), quote=False) + "</td>" in text


def test_float_text_matches_repr_over_many_magnitudes():
    rng = random.Random(5)
    specials = [0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e15, 1e16, 9.999999999999999e15,
                0.0001, 0.00009999999999999999, 123456789.12345679, 1 / 3]
    values = specials + [rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30) for _ in range(20000)]
    values += [float(rng.randint(-10**6, 10**6)) / 10 ** rng.randint(0, 6) for _ in range(5000)]
    values += [np.frombuffer(rng.getrandbits(64).to_bytes(8, "little"), dtype=np.float64)[0].item()
               for _ in range(5000)]
    rows = [values[i:i + 10] for i in range(0, len(values) - 9, 10)]
    headers = list("abcdefghij")
    assert tabulate(rows, headers, "grid") == reference(rows, headers, "grid")


def test_headers_as_tuple_and_any_stralign():
    expected = tabulate([[1, 2]], ["a", "b"], "grid")
    assert tabulate([[1, 2]], ("a", "b"), "grid") == expected
    assert tabulate([[1, 2]], ["a", "b"], "grid", "left") == expected
    assert tabulate(data=[[1, 2]], headers=["a", "b"], tablefmt="grid", stralign=None) == expected


def test_iterable_rows_and_array_data():
    a = np.arange(6.0).reshape(3, 2)
    assert tabulate(a, ["x", "y"]) == reference(a, ["x", "y"], "html")
    assert tabulate([(1, 2), iter([3, 4])], ["x", "y"], "grid") == reference([[1, 2], [3, 4]], ["x", "y"], "grid")


def test_surrogate_text_round_trips():
    text = tabulate([["\ud800x"]], ["h"])
    assert TD + "\ud800x</td>" in text


def test_missing_headers():
    with pytest.raises(TypeError) as info:
        tabulate([[1]])
    assert str(info.value) == (
        "tabulate() missing 1 required positional argument: 'headers'. Provide 'header' argument as a list of "
        "strings and length equal to the number of columns with unique column names in resulting table.")


def test_header_count_must_match_the_first_row():
    with pytest.raises(ValueError) as info:
        tabulate([[1, 2, 3]], ["a", "b"])
    assert str(info.value) == ("Length of 'headers' and 'data' is not matching. Length of 'headers' is 2 whereas "
                               "length of 'data' (1st row) is 3.")


@pytest.mark.parametrize("fmt", ["HTML", "Grid", "plain", 3, None])
def test_other_formats_are_refused(fmt):
    with pytest.raises(Exception) as info:
        tabulate([[1]], ["a"], tablefmt=fmt)
    assert type(info.value) is Exception
    assert str(info.value) == f"{fmt} format is currently not supported"


def test_empty_data_and_refused_iteration():
    with pytest.raises(IndexError):
        tabulate([], ["a"])
    with pytest.raises(TypeError):
        tabulate([[1]], 5)


def test_generic_renders_without_checks():
    assert qt._generic([[1, 2, 3]], ["a"], "html").count(TD) == 3
    assert qt._generic([[1]], ["a"]) == tabulate([[1]], ["a"])
    with pytest.raises(KeyError):
        qt._generic([[1]], ["a"], "plain")


def test_fragments_are_read_when_rendering(monkeypatch):
    custom = dict(MAPPING_DICT["html"], datapreamble="<td>")
    monkeypatch.setitem(MAPPING_DICT, "html", custom)
    assert "<td>1</td>" in tabulate([[1]], ["a"])


def test_subclasses_of_builtin_values_are_written_with_their_own_str():
    class Money(float):
        def __str__(self):
            return "$%.2f" % self

    class Code(int):
        def __str__(self):
            return "#%d" % self

    class Loud(str):
        def __str__(self):
            return self.upper()

    text = tabulate([[Money(1.5), Code(7), Loud("hi"), 2 ** 64, -(2 ** 63)]], list("abcde"))
    for shown in ("$1.50", "#7", "HI", str(2 ** 64), str(-(2 ** 63))):
        assert TD + shown + "</td>" in text


def test_a_cell_that_changes_its_row_while_written():
    row = []

    class Shrinking:
        def __str__(self):
            row.pop()  # drops the last cell before it is reached
            return "s"

    row.extend([Shrinking(), "b", "gone"])
    text = tabulate([row], ["x", "y", "z"])
    assert text.count("<td") == 2 and TD + "b</td>" in text and "gone" not in text
