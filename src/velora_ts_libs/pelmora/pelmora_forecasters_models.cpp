// The engine model of each algorithm, built as its row of the algorithm table says, and the
// model identifiers and preset forecasters derived from the same rows.
#include "velora_ts_libs/pelmora/pelmora_forecasters.h"

using namespace velora;

namespace pelmora {

// ---- engine model factory --------------------------------------------------

namespace {

// A value below 1 is read as a share of the rows, zero and negative numbers included. Without a
// row total there is nothing to take a share of, and the value is then used as given.
bool is_fraction(nb::handle v, nb::handle total) {
    return lt(v, nb::int_(1)) && !total.is_none();
}

/// int(round(v * total, 14)): the rounding keeps 0.29 * 100 at 29.
nb::object fraction_rows(nb::handle v, nb::handle total) {
    return to_int(global("round")(v * total, 14));
}

// A keyword passed as None counts as not given, so copy_keys leaves it out and the defaults set by
// its callers apply.
bool given(const nb::dict& kw, const char* key) {
    return kw.contains(key) && !kw[key].is_none();
}

/// Copies the algorithm's keywords given in kw_args into alg_args in order, share keywords
/// converted to rows.
void copy_keys(nb::dict& alg_args, const nb::dict& kw_args, nb::handle total, const engine::ForecasterAlgorithm& a) {
    for (const engine::FactoryKey& key : a.keys) {
        if (!key.name || !given(kw_args, key.name)) continue;
        nb::object v = kw_args[key.name];
        if (key.share && is_fraction(v, total)) {
            // The cap limits the share itself, so it has to come before the conversion to rows.
            // With a cap of 0.5, a share of 0.8 of 100 rows gives 50 rows, while a plain count of
            // 80 is not capped. A cap of 0 means no cap.
            if (a.cap > 0.0 && lt(nb::float_(a.cap), v)) v = nb::float_(a.cap);
            nb::object rows = fraction_rows(v, total);
            // A small share can come out as no rows: 0.01 of 50 rows is 0.5, which is cut to 0 and
            // then replaced by the floor. A key marked kNoFloor keeps the 0.
            if (key.floor != engine::kNoFloor && le(rows, nb::int_(0))) rows = nb::int_(key.floor);
            alg_args[key.name] = rows;
        } else {
            alg_args[key.name] = v;
        }
    }
}

}  // namespace

// Names the model from its final arguments, so it has to run after the defaults are filled in.
// With hw set, alg_args must already hold algorithm_type.
static void describe_model(nb::object self, nb::object algorithm, const nb::dict& alg_args, bool hw) {
    if (hw) {
        nb::str underscore("_");
        // The type is appended once: "hw" becomes "hw_additive", and the underscore now in
        // model_name keeps a later call from changing it.
        if (!contains(self.attr("algorithm"), underscore) && !contains(self.attr("model_name"), underscore))
            nb::setattr(self, "model_name", self.attr("algorithm") + underscore + alg_args["algorithm_type"]);
    }
    nb::setattr(self, "model_id", global("PelMoraForecaster").attr("get_model_id")(algorithm, **alg_args));
    nb::setattr(self, "model_description", self.attr("algorithm") + nb::str("_") + to_str(alg_args));
}

bool season_from_data(nb::handle self) {
    return truthy(nb::getattr(self, "_season_from_data", nb::bool_(false)));
}

// Set when holt_winters_model works out the season itself. Without the mark, that stored season
// would look like the caller's choice to caller_season if it came back as a keyword.
void mark_season_from_data(nb::handle self) {
    nb::setattr(self, "_season_from_data", nb::bool_(true));
}

// Returns an empty object, not Python None, when the caller chose no season; call_factory tests
// for that with is_valid. A share is limited to half the rows, and one that comes out as no rows
// gives 2: with 40 rows, 0.7 gives 20, and 0.01 gives 0.4, cut to 0 and replaced by 2.
nb::object caller_season(nb::handle self, const nb::dict& kw_args) {
    if (!given(kw_args, "samples_per_season") || season_from_data(self)) return nb::object();
    nb::object v = kw_args["samples_per_season"];
    nb::object total = self.attr("_totalsamples");
    if (!is_fraction(v, total)) return v;
    if (lt(nb::float_(0.5), v)) v = nb::float_(0.5);
    nb::object rows = fraction_rows(v, total);
    return le(rows, nb::int_(0)) ? nb::object(nb::int_(2)) : rows;
}

/// Calls an engine factory with alg_args, and with the caller's season when one is given.
static nb::object call_factory(const char* factory, const nb::dict& alg_args, nb::handle season = nb::handle()) {
    nb::object f = global("qivo").attr("forecasters").attr(factory);
    // The arguments are copied so that adding the season does not change the caller's alg_args.
    nb::dict kw;
    kw.update(alg_args);
    if (season.is_valid()) kw["samples_per_season"] = season;
    return f(**kw);
}

/// The Holt-Winters model: with min_training_data, on that share of the rows (0.99 and above: all
/// of them); otherwise the season and the training seasons come from the rows when not given.
static nb::object holt_winters_model(nb::object self, nb::object algorithm, const nb::dict& kw_args,
                                     const engine::ForecasterAlgorithm& a) {
    nb::object total = self.attr("_totalsamples");
    nb::object all_args = self.attr("all_args");
    nb::dict alg_args;
    if (kw_args.contains("min_training_data")) {
        nb::object n = kw_args["min_training_data"];
        nb::object one = nb::int_(1);
        if (lt(n, one) && le(nb::float_(0.99), n)) n = total;  // 0.99 and above count as all rows
        // A smaller share is cut to whole rows: 0.8 of 200 rows gives 160. A value of 1 or more is
        // already a count and skips both conversions.
        if (lt(n, one) && lt(n, nb::float_(0.99))) n = to_int(total * n);
        n = global("min")(n, nb::int_(1000000));
        nb::object type = nb::str("additive");
        if (kw_args.contains("algorithm_type") && truthy(kw_args["algorithm_type"])) type = kw_args["algorithm_type"];
        alg_args["algorithm_type"] = type;
        alg_args["number_of_samples"] = n;
        alg_args["min_training_data"] = kw_args["min_training_data"];
        // get_model_id tests this False by identity; together with number_of_samples it gives st_6
        // for additive and st_7 for multiplicative.
        alg_args["is_season_length"] = false;
        describe_model(self, algorithm, alg_args, true);
        // The engine factory gets these three keywords and perhaps the season; min_training_data
        // serves the identifier and the description only.
        nb::dict hw_args;
        hw_args["is_season_length"] = alg_args["is_season_length"];
        hw_args["number_of_samples"] = to_int(alg_args["number_of_samples"]);
        hw_args["algorithm_type"] = alg_args["algorithm_type"];
        return call_factory(a.factory, hw_args, a.takes_season ? caller_season(self, kw_args) : nb::object());
    }
    nb::object two = nb::int_(2);
    copy_keys(alg_args, kw_args, total, a);
    if (!alg_args.contains("samples_per_season")) {
        // A quarter of the rows, cut to a whole number: 103 rows give a season of 25. A season
        // passed as None also ends up here, because copy_keys drops it.
        nb::object sps = total.is_none() ? two : to_int(total * nb::float_(0.25));
        if (le(sps, nb::int_(0))) sps = two;  // fewer than four rows: the smallest season
        alg_args["samples_per_season"] = sps;
        all_args["samples_per_season"] = sps;
        mark_season_from_data(self);
    }
    if (!alg_args.contains("initial_training_seasons")) {
        // Counts the whole seasons that fit in the rows: 103 rows with a season of 25 give 4.
        // Without a row total it stays 2.
        nb::object its = two;
        if (!total.is_none() && !alg_args["samples_per_season"].is_none())
            its = to_int(total / to_int(alg_args["samples_per_season"]));
        alg_args["initial_training_seasons"] = its;
        all_args["initial_training_seasons"] = its;
    }
    if (!alg_args.contains("algorithm_type")) alg_args["algorithm_type"] = "additive";
    describe_model(self, algorithm, alg_args, true);
    return call_factory(a.factory, alg_args);
}

nb::object get_model(nb::object self, nb::dict kw) {
    // A copy is used because the size keyword may be added below, and the caller's keywords must
    // not change.
    nb::dict kw_args;
    kw_args.update(kw);
    nb::object algorithm = kw_args["algorithm"];
    auto setting = [&](const char* key) {
        return kw_args.contains(key) ? nb::object(kw_args[key]) : nb::object(self.attr(key));
    };
    nb::object difference_all_data = setting("difference_all_data"), disable_difference = setting("disable_difference"),
               diff_eta = setting("diff_eta");
    std::string alg = nb::cast<std::string>(to_str(algorithm.attr("lower")()));
    const engine::ForecasterAlgorithm* a = engine::find_forecaster_algorithm(alg.c_str());
    if (!a) raise(PyExc_ValueError, message("VELORATSLIBS0004E"));
    // These models get the three differencing settings only. The return comes before
    // describe_model, so model_name, model_id and model_description keep their values here.
    if (a->setup == engine::Setup::Exogenous)
        return global("qivo")
            .attr("forecasters")
            .attr(a->factory)(nb::arg("disable_difference") = disable_difference,
                              nb::arg("difference_all_data") = difference_all_data, nb::arg("diff_eta") = diff_eta);
    if (a->setup == engine::Setup::HoltWinters) return holt_winters_model(self, algorithm, kw_args, *a);

    nb::object total = self.attr("_totalsamples");
    nb::dict alg_args;
    // A size keyword passed as None stays in kw_args but is dropped by copy_keys, so the size
    // rules below can still find it absent from alg_args.
    if (!kw_args.contains(a->size_key)) kw_args[a->size_key] = engine::kAllRows;
    copy_keys(alg_args, kw_args, total, *a);
    nb::object fewest = nb::int_(a->min_rows);
    if (a->size_rule == engine::SizeRule::RowsIfNone && !alg_args.contains(a->size_key)) {
        alg_args[a->size_key] = total.is_none() ? fewest : total;
    } else if (a->size_rule == engine::SizeRule::AtLeastMin) {
        if (!alg_args.contains(a->size_key)) {
            alg_args[a->size_key] = fewest;
            // all_args receives the default filled in here; a given size that is raised to the
            // minimum changes alg_args alone.
            self.attr("all_args")[a->size_key] = fewest;
        } else if (lt(alg_args[a->size_key], fewest)) {
            alg_args[a->size_key] = fewest;
        }
    }
    describe_model(self, algorithm, alg_args, false);
    return call_factory(a->factory, alg_args, a->takes_season ? caller_season(self, kw_args) : nb::object());
}

// Each rule that matches adds its digit to "st_". No match leaves the bare prefix, and two matches
// add up, as in "st_16" for an additive hw model that meets both the first and the third rule.
nb::object get_model_id(nb::object, nb::object algorithm_name, nb::dict params) {
    auto param = [&](const char* key) { return params.contains(key) ? nb::object(params[key]) : nb::object(none()); };
    nb::object algorithm_type = param("algorithm_type"), compute_seasonality = param("compute_seasonality"),
               box_cox_transform = param("box_cox_transform"), use_full_error_history = param("use_full_error_history"),
               force_model = param("force_model"), min_training_data = param("min_training_data"),
               number_of_samples = param("number_of_samples"), is_season_length = param("is_season_length");
    auto is_ = [](nb::handle a, PyObject* b) { return a.ptr() == b; };
    auto name_is = [&](const char* n) { return eq(algorithm_name.attr("lower")(), nb::str(n)); };
    // Evaluated only after the name has matched hw, so other algorithms may omit algorithm_type;
    // for hw it must be a string.
    auto type_is = [&](const char* t) { return eq(algorithm_type.attr("lower")(), nb::str(t)); };

    std::string id = "st_";
    if (name_is("hw") && type_is("additive") && is_(compute_seasonality, Py_False) &&
        is_(use_full_error_history, Py_False))
        id += "1";
    if (name_is("hw") && type_is("multiplicative") && is_(compute_seasonality, Py_False) &&
        is_(use_full_error_history, Py_None))
        id += "2";
    if (name_is("hw") && type_is("additive") && is_(is_season_length, Py_False) && !number_of_samples.is_none())
        id += "6";
    if (name_is("hw") && type_is("multiplicative") && is_(is_season_length, Py_False) && !number_of_samples.is_none())
        id += "7";
    if (name_is("bats") && is_(box_cox_transform, Py_False)) id += "3";
    if (name_is("arima") && is_(use_full_error_history, Py_True) && is_(force_model, Py_True) &&
        eq(min_training_data, nb::int_(-1)))
        id += "4";
    if (name_is("autoforecaster")) id += "5";
    return nb::str(id.c_str());
}

nb::object get_estimators(nb::object cls, nb::object log_transform, nb::object target_column_indices,
                          nb::object time_column_index, nb::object prediction_horizon, nb::object lookback_win) {
    // The argument is replaced, so all the presets are built without the log scale.
    log_transform = nb::bool_(false);
    nb::object forecasters = global("pm").attr("Forecasters");
    auto common = [&](nb::dict kw) {
        kw["log_transform"] = log_transform;
        kw["prediction_horizon"] = prediction_horizon;
        kw["lookback_win"] = lookback_win;
        kw["target_column_indices"] = target_column_indices;
        kw["ts_icol_loc"] = time_column_index;
        return cls(**kw);
    };
    nb::list out;
    for (const char* type : {"additive", "multiplicative"}) {
        nb::dict kw;
        kw["algorithm"] = forecasters.attr("hw");
        kw["algorithm_type"] = type;
        // holt_winters_model counts 0.99 as all rows, up to its limit of one million.
        kw["min_training_data"] = 0.99;
        out.append(common(kw));
    }
    nb::dict arima;
    arima["algorithm"] = forecasters.attr("arima");
    arima["use_full_error_history"] = true;
    arima["force_model"] = false;
    arima["min_training_data"] = -1;
    out.append(common(arima));
    nb::dict bats;
    bats["algorithm"] = forecasters.attr("bats");
    // A value below 1 stands for a share where the algorithm table marks the keyword as one: 400
    // rows would then give 100.
    bats["training_sample_size"] = 0.25;
    bats["box_cox_transform"] = false;
    out.append(common(bats));
    return out;
}

}  // namespace pelmora
