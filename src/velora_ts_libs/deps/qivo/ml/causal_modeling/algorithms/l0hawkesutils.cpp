// Figures of the L0 Hawkes learner's result. numpy, pandas, matplotlib, seaborn and
// TSError are imported inside the calls, so the module loads without any of them.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

nb::object builtins() {
    return nb::module_::import_("builtins");
}

// Looks the exception type up at the moment of the error. Control never comes back from here, so
// the checks that call it need no return of their own.
[[noreturn]] void ts_error(nb::handle message) {
    raise(import_name("velora_ts_libs.deps.qivo.exceptions", "TSError"), message);
}

/// Imports a plotting library; when it is missing, prints how to install it and gives None.
nb::object guarded_import(const char* module, const char* command, bool apply_theme = false) {
    // Only an ImportError, which includes ModuleNotFoundError, turns into None; other failures
    // while loading go on to the caller. The theme call sits in the same try, so an ImportError
    // raised by set() counts as a missing library too.
    try {
        nb::object mod = nb::module_::import_(module);
        if (apply_theme) mod.attr("set")();
        return mod;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        print(format("{}. {}:\n{}", nb::handle(e.value()), "Install by running", command));
        return nb::none();
    }
}

/// The library for its first use; a missing one ends the call with an ImportError.
nb::object need(nb::handle lib, const char* name) {
    // Raising at first use and not at import lets show_causal_triggers_of and show_model check
    // their arguments first, so a bad argument is reported as TSError even when matplotlib is
    // absent.
    if (lib.is_none()) raise(PyExc_ImportError, std::string(name) + " is required to draw this figure");
    return nb::borrow(lib);
}

// ---- time-difference labels ------------------------------------------------------

/// int(np.round(x))
nb::object rounded(nb::handle x) {
    // np.round sends halves to the nearest even number: 1.5 and 2.5 both give 2. int() then makes
    // a plain integer, so labels read 2 and not 2.0.
    nb::object np = nb::module_::import_("numpy");
    return builtins().attr("int")(np.attr("round")(x));
}

// Picks the unit from the unrounded difference and rounds afterwards; each range includes its
// lower limit and excludes its upper one. So 59.7 stays in seconds and gives (60, "s"), 60 gives
// (1, "m"), and 5400 gives 5400/3600 = 1.5 and so (2, "h"). Days have no upper limit, and negative
// differences stay in seconds.
nb::object rounded_time_label_second(nb::object dt_i) {
    nb::module_::import_("numpy");
    nb::object i60 = nb::int_(60), i3600 = nb::int_(3600), i86400 = nb::int_(86400);
    if (lt(dt_i, i60)) return nb::make_tuple(rounded(dt_i), "s");
    if (le(i60, dt_i) && lt(dt_i, i3600)) return nb::make_tuple(rounded(dt_i / nb::float_(60.0)), "m");
    if (le(i3600, dt_i) && lt(dt_i, i86400)) return nb::make_tuple(rounded(dt_i / nb::float_(3600.0)), "h");
    if (le(i86400, dt_i)) return nb::make_tuple(rounded(dt_i / nb::float_(86400.0)), "D");
    // Ends the call for a value that fails each comparison above, as NaN does.
    raise(PyExc_ValueError, nb::cast<std::string>(format("no time label for the difference {}", dt_i)));
}

nb::object label(nb::handle value, const char* suffix) {
    return to_str(value) + nb::str(suffix);
}

/// The label of rounded_time_label_second(x).
nb::object seconds_label(nb::handle x) {
    // Goes through the name under which the module registers the function. For 7200 the pair (2,
    // "h") becomes "2h".
    nb::object vu = global("rounded_time_label_second")(x);
    return to_str(vu[0]) + vu[1];
}

// Scales a difference given in time_unit by a ladder of limits that depends on that unit. Units
// below a second climb by factors of 1000 and, from one second on, hand over to seconds_label;
// minutes, hours and days have ladders of their own. With "ns", 1500 gives 1500/1000 = 1.5 and so
// "2us".
nb::object rounded_time_label(nb::object dt_i, nb::object time_unit) {
    nb::module_::import_("numpy");
    auto is = [&](const char* u) { return eq(time_unit, nb::str(u)); };
    // NaN is below nothing, so in these ladders it falls through to the last, negated test, where
    // int() rejects it with a ValueError.
    auto below = [&](double v) { return lt(dt_i, nb::float_(v)); };
    auto below_i = [&](long v) { return lt(dt_i, nb::int_(v)); };
    nb::object bi_int = builtins().attr("int");
    // Without a unit there is nothing to scale by, so the label is the bare rounded integer.
    if (is("")) return to_str(rounded(dt_i));
    if (is("ns")) {
        if (below(1000.0)) return label(rounded(dt_i), "ns");
        if (!below(1000.0) && below(1e6)) return label(rounded(dt_i / nb::float_(1000.0)), "us");
        if (!below(1e6) && below(1e9)) return label(rounded(dt_i / nb::float_(1e6)), "ms");
        // int() cuts the fraction of a second before the seconds ladder chooses its unit: 59.9e9
        // ns becomes 59 and gives "59s", while 59.9 given in "s" is rounded and gives "60s".
        if (!below(1e9)) return seconds_label(bi_int(dt_i / nb::float_(1e9)));
    } else if (is("us")) {
        if (below(1000.0)) return label(rounded(dt_i), "us");
        if (!below(1000.0) && below(1e6)) return label(rounded(dt_i / nb::float_(1000.0)), "ms");
        if (!below(1e6)) return seconds_label(bi_int(dt_i / nb::float_(1e6)));
    } else if (is("ms")) {
        if (below(1000.0)) return label(rounded(dt_i), "ms");
        if (!below(1000.0)) return seconds_label(bi_int(dt_i / nb::float_(1000.0)));
    } else if (is("s")) {
        return seconds_label(dt_i);
    } else if (is("m")) {
        // 1440 minutes make a day: 90 gives 90/60 = 1.5 and so "2h", and 2880 gives "2D". Longer
        // spans stay in days.
        if (below_i(60)) return label(rounded(dt_i), "m");
        if (!below_i(60) && below_i(1440)) return label(rounded(dt_i / nb::float_(60.0)), "h");
        if (!below_i(1440)) return label(rounded(dt_i / nb::float_(1440.0)), "D");
    } else if (is("h")) {
        // 8760 is 24 * 365, so 36 hours give 36/24 = 1.5 and "2D", and 8760 hours give "1y".
        if (below_i(24)) return label(rounded(dt_i), "h");
        if (!below_i(24) && below_i(8760)) return label(rounded(dt_i / nb::float_(24.0)), "D");
        if (!below_i(8760)) return label(rounded(dt_i / nb::float_(8760.0)), "y");
    } else if (is("D")) {
        // Days turn into years only from 730 on: 729 gives "729D" and 730 gives 730/365, so "2y".
        // A label of "1y" cannot come from this unit.
        if (below_i(730)) return label(rounded(dt_i), "D");
        if (!below_i(730)) return label(rounded(dt_i / nb::float_(365.0)), "y");
    } else {
        raise(PyExc_ValueError, nb::cast<std::string>(format("{!r} is not a time unit (one of '', 'ns', 'us', 'ms', "
                                                             "'s', 'm', 'h', 'D')",
                                                             time_unit)));
    }
    raise(PyExc_ValueError, nb::cast<std::string>(format("no time label for the difference {}", dt_i)));
}

// ---- triggering-probability chart --------------------------------------------------

nb::object show_causal_triggers_of(nb::object n, nb::object qself, nb::object qhist, nb::object timestamps,
                                   nb::object event_types, nb::object time_unit, nb::object time_format,
                                   nb::object num_bars, nb::object figsize_x, nb::object figsize_y,
                                   nb::object fontsize_label, nb::object num_bars_annotated,
                                   nb::object threshold_probability, nb::object margin_above_bar,
                                   nb::object fontsize_dt, nb::object ylim_scale, nb::object short_event_type,
                                   nb::object split_symbol) {
    // The steps are to check the sizes, pair the predecessors of event n with their probabilities,
    // cut to the newest num_bars, draw, and label the highest bars. Event n itself stays the last
    // entry throughout, which is why index -1 means the red bar below.
    nb::object np = nb::module_::import_("numpy");
    nb::object pd = nb::module_::import_("pandas");
    nb::object plt = guarded_import("matplotlib.pyplot", "pip install matplotlib");
    // Seaborn is wanted for its theme only; the module is dropped, and without it the chart is
    // still drawn by matplotlib.
    guarded_import("seaborn", "pip install seaborn", true);
    // The result is not used; a failure to import the exception type shows here, before any other
    // work.
    import_name("velora_ts_libs.deps.qivo.exceptions", "TSError");

    // The arrays hold N+1 events with indices 0..N. Event 0 has no predecessor, so n starts at 1,
    // yet event 0 can appear as a bar of a later event.
    nb::object N = nb::int_((Py_ssize_t)nb::len(timestamps) - 1);
    nb::object Nh = qhist.attr("shape")[0 + 1];
    nb::object one = nb::int_(1);
    // A row of qhist offers at most Nh history bars, and event n adds one: with Nh = 10 a request
    // for 25 bars becomes 11.
    if (lt(Nh + one, num_bars)) {
        print(format("num_bars has been adjusted to Nh={}", Nh));
        num_bars = Nh + one;
    }
    if (le(n, nb::int_(0)) || lt(N, n)) ts_error(format("n={} is invalid. Must be in [1,N].", n));
    // Both probability arrays are read with the same n as timestamps, so they need one row per
    // event.
    if (!eq(nb::int_((Py_ssize_t)nb::len(qself)) - one, N) || !eq(qhist.attr("shape")[0] - one, N))
        ts_error(nb::str("qself or qhist size inconsistent with timestamps"));

    nb::object tn = timestamps[n];
    nb::object time_text;
    // Without a unit there is no date to build, so the title shows the time as a number with one
    // decimal.
    if (eq(time_unit, nb::str("")))
        time_text = format("{:.1f}", tn);
    else {
        try {
            time_text = pd.attr("to_datetime")(tn, "unit"_a = time_unit).attr("strftime")(time_format);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            ts_error(format("{}: invalid time_unit", time_unit));
        }
    }

    // The oldest candidate is event n - Nh, or event 0 when fewer than Nh events precede n.
    nb::list lo;
    lo.append(nb::int_(0));
    lo.append(n - Nh);
    nb::list first_cols;
    first_cols.append(n - one);
    first_cols.append(Nh - one);
    nb::list n_only;
    n_only.append(n);
    // Event indices from the oldest candidate to n. For n = 10 and Nh = 4 they are 6, 7, 8, 9, 10;
    // for n = 3 and Nh = 5 they are 0, 1, 2, 3. The end of arange is exclusive, so n itself comes
    // in through n_only.
    nb::object candidates =
        np.attr("concatenate")(nb::make_tuple(np.attr("arange")(np.attr("max")(lo), n - one + one), n_only));
    // Takes min(n, Nh) columns, one per preceding candidate: 4 for n = 10 and Nh = 4, 3 for n = 3
    // and Nh = 5. Column 0 is paired with the oldest candidate. With qself[n] appended, probs is
    // as long as candidates, which the common slice below relies on.
    nb::object row = qhist[nb::make_tuple(n, nb::slice(nb::int_(0), np.attr("min")(first_cols) + one, nb::none()))];
    nb::list self_p;
    self_p.append(qself[n]);
    nb::object probs = np.attr("concatenate")(nb::make_tuple(row, self_p));

    nb::list st;
    st.append(nb::int_(0));
    st.append(nb::int_((Py_ssize_t)nb::len(candidates)) - num_bars);
    // Drops the oldest entries when there are more than num_bars: 11 candidates and num_bars = 5
    // start at 6, which keeps event n and its 4 nearest predecessors. The 0 stops a short list
    // from giving a negative start, which would count from the end.
    nb::object start = np.attr("max")(st);
    nb::object tail = nb::slice(start, nb::none(), nb::none());
    nb::object plotted = candidates[tail];
    nb::object plotted_p = probs[tail];
    nb::object lags = tn - timestamps[plotted];
    // Indexing with an integer array gives a copy in numpy, so shortening the names below leaves
    // the caller's event_types as it was.
    nb::object ticks = event_types[plotted];
    if (truthy(short_event_type)) {
        const Py_ssize_t cnt = (Py_ssize_t)nb::len(ticks);
        for (Py_ssize_t i = 0; i < cnt; ++i) {
            // A name without split_symbol gives a single piece and stays whole; with "-" the name
            // "a-b-c" becomes "c".
            nb::object parts = ticks[nb::int_(i)].attr("split")(split_symbol);
            ticks[nb::int_(i)] = parts[nb::int_(-1)];
        }
    }

    nb::object fig_ax = need(plt, "matplotlib").attr("subplots")("figsize"_a = nb::make_tuple(figsize_x, figsize_y));
    nb::object fig = fig_ax[0], ax = fig_ax[1];
    ax.attr("set_title")(format("n={} (type:{}) t[n]={}", n, event_types[n], time_text), "fontsize"_a = fontsize_label);
    // With the default factor of 1.15 a highest bar of 0.6 puts the limit at 0.69, which leaves
    // room above it for a lag label.
    ax.attr("set_ylim")(0, np.attr("max")(plotted_p) * ylim_scale);
    const Py_ssize_t count = (Py_ssize_t)nb::len(plotted_p);
    // numpy sizes the strings for the five characters of "black", so "red" fits; a longer colour
    // name assigned to an entry would be cut short.
    nb::object colors = np.attr("repeat")("black", count);
    colors[nb::int_(-1)] = "red";
    nb::object xs = np.attr("arange")(0, count);
    ax.attr("bar")(xs, plotted_p, "color"_a = colors);
    // Fix the tick positions before their texts (texts on free ticks may be misplaced).
    ax.attr("set_xticks")(np.attr("arange")(0, count));
    ax.attr("set_xticklabels")(ticks, "fontsize"_a = fontsize_label, "rotation"_a = 90);
    // Has to follow set_xticklabels, which puts in place the texts that are coloured here.
    ax.attr("get_xticklabels")()[nb::int_(-1)].attr("set_color")("red");
    ax.attr("tick_params")("axis"_a = "y", "labelsize"_a = fontsize_label);

    // argsort runs upwards, so the negated probabilities list the bars from highest to lowest. The
    // cut comes before the red bar and the threshold are looked at: with num_bars_annotated = 5
    // and the red bar among the top five, at most 4 labels appear.
    nb::object order = (plotted_p * nb::int_(-1)).attr("argsort")();
    order = order[nb::slice(nb::none(), num_bars_annotated, nb::none())];
    nb::object patches = ax.attr("patches");
    for (nb::handle k : order) {
        if (nb::cast<Py_ssize_t>(nb::int_(k)) == count - 1) continue;  // the red bar gets no label
        // A bar exactly at the threshold gets no label.
        if (!lt(threshold_probability, plotted_p[k])) continue;
        nb::object rect = patches[k];
        nb::object y = rect.attr("get_height")();
        nb::object x = rect.attr("get_x")() + rect.attr("get_width")() / nb::int_(2);
        nb::object text = global("rounded_time_label")(lags[k], time_unit);
        ax.attr("annotate")(text, nb::make_tuple(x, y), "xytext"_a = nb::make_tuple(0, margin_above_bar),
                            "textcoords"_a = "offset points", "ha"_a = "center", "va"_a = "top",
                            "fontsize"_a = fontsize_dt);
    }
    return nb::make_tuple(fig, ax);
}

// ---- model result figures ----------------------------------------------------------

nb::object show_model(nb::object result, nb::object note, nb::object show_diagonal, nb::object shorten_mode) {
    // Both libraries are looked for here but demanded only where they draw, after result and
    // shorten_mode have been checked.
    nb::object plt = guarded_import("matplotlib.pyplot", "pip install matplotlib");
    nb::object sb = guarded_import("seaborn", "pip install seaborn", true);
    nb::object np = nb::module_::import_("numpy");
    nb::object pd = nb::module_::import_("pandas");
    import_name("velora_ts_libs.deps.qivo.exceptions", "TSError");

    if (!contains(result, nb::str("event_list")) || !contains(result, nb::str("learned_params")))
        ts_error(nb::str("event_list or learned_params not found"));
    const bool mode0 = eq(shorten_mode, nb::int_(0)), mode1 = eq(shorten_mode, nb::int_(1));
    if (!mode0 && !mode1) ts_error(format("shorten_mode={!r} is invalid. Must be 0 or 1.", shorten_mode));
    nb::object event_list = result.attr("get")("event_list");
    nb::object learned_params = result.attr("get")("learned_params");
    // All four entries are checked before the first figure is opened, so a rejected result leaves
    // no figure behind in pyplot.
    for (const char* key : {"mu", "beta", "loglik", "A"})
        if (!contains(learned_params, nb::str(key))) ts_error(nb::str("mu/beta/loglik/A not found"));
    nb::object mu = learned_params.attr("get")("mu"), beta = learned_params.attr("get")("beta"),
               loglik = learned_params.attr("get")("loglik"), A = learned_params.attr("get")("A");

    nb::object labels;
    if (mode0) {
        labels = event_list;
    } else {
        nb::list texts;
        // The .str accessor works on text only, so other event types are converted first.
        // "net-core-down" is labelled "down", and a name without "-" keeps its full text. Two
        // types may end up with the same label, which a pandas index accepts.
        for (nb::handle e : event_list) texts.append(to_str(e));
        nb::object parts = pd.attr("Series")(texts).attr("str").attr("split")("-");
        nb::list last;
        for (nb::handle p : parts) last.append(p[nb::int_(-1)]);
        labels = np.attr("array")(last);
    }

    // log-likelihood per iteration, from iteration 11 on
    nb::object ll_fig_ax = need(plt, "matplotlib").attr("subplots")(1, 1, "tight_layout"_a = true);
    // The last value is shown as the maximum, which holds as long as the log-likelihood does not
    // fall between iterations. note must be a string, as it is appended with +.
    nb::object titleStr = format("log-likelihood (maximum={:.7g})", loglik[nb::int_(-1)]) + note;
    // The index counts iterations from 1, so the slice from position 10 starts at iteration 11: 50
    // values give the points 11 to 50, and 10 or fewer leave none.
    nb::object Loglik = pd.attr("Series")(loglik, "index"_a = np.attr("arange")(1, (Py_ssize_t)nb::len(loglik) + 1));
    nb::object LL = pd.attr("Series")(Loglik.attr("iloc")[nb::slice(nb::int_(10), nb::none(), nb::none())]);
    LL.attr("plot")("ax"_a = ll_fig_ax[1], "title"_a = titleStr, "xlabel"_a = "Number of MM iterations",
                    "color"_a = "black");

    // per-type decay parameters and baselines, first type on top
    nb::object bm_fig_ax = plt.attr("subplots")(1, 2, "sharey"_a = true);
    nb::object bm_ax = bm_fig_ax[1];
    // barh puts the first entry at the bottom, hence the reversal. Both series are reversed alike
    // because the two plots share one y axis.
    nb::object reverse = nb::slice(nb::none(), nb::none(), nb::int_(-1));
    pd.attr("Series")(beta, "index"_a = labels)[reverse].attr("plot").attr("barh")(
        "ax"_a = bm_ax[0], "title"_a = "beta", "color"_a = "black");
    pd.attr("Series")(mu, "index"_a = labels)[reverse].attr("plot").attr("barh")("ax"_a = bm_ax[1], "title"_a = "mu",
                                                                                 "color"_a = "black");

    // impact matrix
    nb::object Ad = A;
    // The inner diag reads the diagonal as a vector, the outer one builds a diagonal matrix from
    // it. The subtraction makes a new array, so the caller's A keeps its values, and large
    // diagonal entries no longer stretch the colour scale.
    if (!truthy(show_diagonal)) Ad = A - np.attr("diag")(np.attr("diag")(A));
    nb::object AA = pd.attr("DataFrame")(Ad, "index"_a = labels, "columns"_a = labels);
    nb::object a_fig_ax = plt.attr("subplots")("tight_layout"_a = true, "figsize"_a = nb::make_tuple(6, 5));
    need(sb, "seaborn").attr("heatmap")(AA, "ax"_a = a_fig_ax[1], "cmap"_a = "hot", "square"_a = true);
    a_fig_ax[1].attr("set_title")(nb::str("A ") + note);

    // For beta_mu the "ax" entry is an array of two axes, beta first; for the other figures it is
    // a single one.
    auto pair = [](nb::handle fig_ax) {
        nb::dict d;
        d["fig"] = fig_ax[0];
        d["ax"] = fig_ax[1];
        return d;
    };
    nb::dict out;
    out["loglik"] = pair(ll_fig_ax);
    out["beta_mu"] = pair(bm_fig_ax);
    out["A"] = pair(a_fig_ax);
    return out;
}

// ---- event raster ------------------------------------------------------------------

nb::object show_multivariate_points(nb::object timestamps, nb::object event_types, nb::object figsize, nb::object alpha,
                                    nb::object marker, nb::object linewidths, nb::object markersize) {
    nb::object plt = guarded_import("matplotlib.pyplot", "pip install matplotlib");
    nb::object np = nb::module_::import_("numpy");
    nb::object event_list = np.attr("unique")(event_types);
    const Py_ssize_t D = (Py_ssize_t)nb::len(event_list);
    // sharex gives the rows one time scale, so events of different types line up vertically. An
    // empty event_types gives D = 0, a grid that matplotlib refuses with a ValueError.
    nb::object fig_axes = need(plt, "matplotlib").attr("subplots")(D, 1, "figsize"_a = figsize, "sharex"_a = true);
    nb::object fig = fig_axes[0], axes = fig_axes[1];
    // subplots returns a bare axes object for a 1 x 1 grid; the list lets axes[k] work below and
    // for the caller.
    if (D == 1) {
        nb::list one;
        one.append(axes);
        axes = one;
    }
    for (Py_ssize_t k = 0; k < D; ++k) {
        // The elementwise comparison gives a boolean mask that picks the times of this type, so
        // timestamps and event_types must have the same length.
        nb::object mask = equal(event_types, event_list[nb::int_(k)]);
        nb::object times = timestamps[mask];
        // The height carries no meaning, since each type has a row of its own; the points sit at 0
        // and the y axis is hidden.
        nb::object yy = np.attr("repeat")(0, nb::len(times));
        nb::object ax = axes[nb::int_(k)];
        ax.attr("scatter")(times, yy, "marker"_a = marker, "linewidths"_a = linewidths, "alpha"_a = alpha,
                           "color"_a = "black", "s"_a = markersize);
        ax.attr("axes").attr("xaxis").attr("set_visible")(false);
        ax.attr("axes").attr("yaxis").attr("set_visible")(false);
        ax.attr("axis")("off");
    }
    fig.attr("tight_layout")();
    return nb::make_tuple(event_list, plt, fig, axes);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("\nL0 Hawkes algorithm utility routines\n"));
    m.def("show_causal_triggers_of", show_causal_triggers_of,
          {"n", "qself", "qhist", "timestamps", "event_types", arg("time_unit") = "",
           arg("time_format") = "%Y-%m-%d %H:%M:%S", arg("num_bars") = 25, arg("figsize_x") = 16, arg("figsize_y") = 4,
           arg("fontsize_label") = 18, arg("num_bars_annotated") = 5, arg("threshold_probability") = 0.01,
           arg("margin_above_bar") = 15, arg("fontsize_dt") = 16, arg("ylim_scale") = 1.15,
           arg("short_event_type") = false, arg("split_symbol") = "-"},
          "Bar chart of the probabilities that the recent predecessors of event n triggered it.\n\n"
          "Parameters\n----------\n"
          "n : int, index of the event instance, 1 <= n <= N.\n"
          "qself : ndarray of shape (N+1,), self-triggering probabilities.\n"
          "qhist : ndarray of shape (N+1, Nh), triggering probabilities of the history events.\n"
          "timestamps : ndarray of shape (N+1,), event times.\n"
          "event_types : ndarray of shape (N+1,), event type names.\n"
          "time_unit : str, '' or one of 'ns', 'us', 'ms', 's', 'm', 'h', 'D'.\n"
          "time_format : str, strftime format of the date in the title.\n"
          "num_bars : int, largest number of bars (the red bar of event n included).\n"
          "figsize_x, figsize_y : figure size.\n"
          "fontsize_label : font size of the title and tick labels.\n"
          "num_bars_annotated : int, number of highest bars considered for a lag label.\n"
          "threshold_probability : float, a labelled bar must be more probable than this.\n"
          "margin_above_bar : vertical offset of a lag label, in points.\n"
          "fontsize_dt : font size of the lag labels.\n"
          "ylim_scale : the y axis runs to the highest probability times this factor.\n"
          "short_event_type : bool, cut tick texts to their last split_symbol-separated piece.\n"
          "split_symbol : str, separator of that cut.\n\n"
          "Returns\n-------\n(fig, ax)\n\n"
          "Raises\n------\nTSError\n    for an invalid n, inconsistent sizes or an invalid time_unit.");
    // The chart and seconds_label look up this function and the next one by their registered
    // names, so renaming either here breaks the lag labels.
    m.def("rounded_time_label", rounded_time_label, {"dt_i", "time_unit"},
          "Short rounded label (integer and unit suffix) of a time difference given in time_unit.");
    m.def("rounded_time_label_second", rounded_time_label_second, {"dt_i"},
          "Rounded (value, unit) of a time difference in seconds; unit is 's', 'm', 'h' or 'D'.");
    m.def("show_model", show_model, {"result", arg("note") = "", arg("show_diagonal") = false, arg("shorten_mode") = 0},
          "Figures of an L0HawkesNh result.\n\n"
          "Parameters\n----------\n"
          "result : dict returned by L0HawkesNh.\n"
          "note : str, text appended to the titles of the log-likelihood and impact-matrix figures.\n"
          "show_diagonal : bool, draw the learned diagonal of A (else zeros).\n"
          "shorten_mode : int, 0 labels with the event types, 1 with their last '-'-separated word.\n\n"
          "Returns\n-------\ndict\n"
          "    {'loglik': {'fig', 'ax'}, 'beta_mu': {'fig', 'ax'}, 'A': {'fig', 'ax'}}: the\n"
          "    log-likelihood curve, the bars of beta and mu (two axes) and the heat map of A.\n\n"
          "Raises\n------\nTSError\n    when result lacks a needed entry or shorten_mode is not 0 or 1.");
    m.def("show_multivariate_points", show_multivariate_points,
          {"timestamps", "event_types", arg("figsize") = nb::make_tuple(12, 2), arg("alpha") = 0.5, arg("marker") = "|",
           arg("linewidths") = 1, arg("markersize") = 100},
          "Raster of a multivariate event sequence: one row per event type.\n\n"
          "Parameters\n----------\n"
          "timestamps : ndarray of shape (n_events,), event times.\n"
          "event_types : ndarray of shape (n_events,), event types.\n"
          "figsize : tuple, default (12, 2), size of the figure.\n"
          "alpha : float, default 0.5, marker transparency.\n"
          "marker : str, default '|', marker symbol.\n"
          "linewidths : float, default 1, marker line width.\n"
          "markersize : float, default 100, marker size.\n\n"
          "Returns\n-------\n(event_list, plt, fig, axes)\n"
          "    sorted distinct types (row order from the top), the pyplot module, the figure and the\n"
          "    axes (a list of one axes for a single type).");
}
