"""The table rendering of qarn_tabulate written plainly in Python: the text the
native renderer must produce (used by its tests and its benchmark)."""
import html
import io
import re


def reference(data, headers, tablefmt, fragments):
    """fragments: the renderer's MAPPING_DICT."""
    f = fragments[tablefmt]
    esc = (lambda t: html.escape(t, quote=False)) if tablefmt == "html" else (lambda t: t)
    out = io.StringIO()
    out.write(f["tablestart"] + f["headingstart"] + f["rowstart"])
    for h in headers:
        out.write(f["headingpreamble"] + esc(str(h)) + f["headingpostamble"])
    out.write(f["rowend"] + f["headingend"])
    for row in data:
        out.write(f["rowstart"])
        for cell in row:
            out.write(f["datapreamble"] + esc(str(cell)) + f["datapostamble"])
        out.write(f["rowend1"])
    out.write(f["bodyend"])
    text = out.getvalue()
    if tablefmt != "grid":
        return text
    text = text.replace("||", "|")
    # the longest marker first, so the row rule is never read as the top rule
    markers = sorted({f["rowend1"], f["headingstart"], f["headingend"]} - {""}, key=len, reverse=True)
    rule = {m: m * len(headers) + "+\n" for m in markers}
    return re.sub("|".join(map(re.escape, markers)), lambda m: rule[m.group(0)], text)
