// The statistical forecaster's algorithms, one row each: the name a caller gives, the engine
// model it builds and how, and what its training needs. The forecaster
// (velora_ts_libs.pelmora.pelmora_forecasters) and the list of names it publishes
// (velora_ts_libs.utils.pelmora) both read this table.
#pragma once
#include <climits>
#include <cstddef>
#include <cstring>

namespace velora::engine {

/// A keyword the forecaster passes on to the engine factory when the caller gives it. A `share`
/// keyword below 1 is a share of the training rows and passes on as int(round(share * rows, 14)),
/// or as `floor` when that is 0 or fewer (kNoFloor: as it is).
struct FactoryKey {
    const char* name;
    bool share = false;
    int floor = 0;
};
constexpr int kNoFloor = INT_MIN;

/// How the keywords of an algorithm are prepared for its factory.
enum class Setup {
    Exogenous,    ///< only the differencing switches
    HoltWinters,  ///< the season and training seasons derived from the rows when not given
    Keywords,     ///< `keys`, with the training size `size_key` (all rows when not given)
};

/// What becomes of the training size after the keywords are copied.
enum class SizeRule {
    AsGiven,     ///< passed on as it is
    RowsIfNone,  ///< none given: all the rows (`min_rows` before they are known)
    AtLeastMin,  ///< none given: `min_rows`, kept as the forecaster's keyword too; fewer: `min_rows`
};

struct ForecasterAlgorithm {
    const char* name;     ///< the forecaster's `algorithm`, lower case
    const char* doc;      ///< its line in the list of names; nullptr: named on the line of the row before
    const char* factory;  ///< engine factory in velora_ts_libs.deps.qivo.forecasters
    Setup setup;
    const char* size_key;  ///< training-size keyword (Setup::Keywords)
    FactoryKey keys[9];    ///< keywords passed on, in order
    double cap;            ///< largest share a share keyword passes on (0: no cap)
    SizeRule size_rule;
    bool takes_season;      ///< the caller's samples_per_season is passed on
    bool season_from_data;  ///< fit finds each column's season and training size from the data
    std::size_t min_rows;   ///< fewest training rows the engine's model can start from (0: no check)
    bool retries;           ///< over 50 rows: trained again with growing sizes until initialised
};

/// Training size of a Keywords algorithm the caller does not give: (nearly) all the rows.
constexpr double kAllRows = 0.999999;

inline constexpr ForecasterAlgorithm kForecasterAlgorithms[] = {
    {"hw",
     "hw : Holt-Winters (additive or multiplicative by algorithm_type)",
     "hws",
     Setup::HoltWinters,
     nullptr,
     {{"samples_per_season", true, 2},
      {"initial_training_seasons"},
      {"algorithm_type"},
      {"compute_seasonality"},
      {"error_history_length", true, 2},
      {"use_full_error_history"}},
     0.5,
     SizeRule::AsGiven,
     true,
     false,
     5,
     false},
    {"arima",
     "arima, arma : autoregressive moving-average models",
     "arima",
     Setup::Keywords,
     "min_training_data",
     {{"error_horizon_length", true, 2},
      {"use_full_error_history"},
      {"force_model"},
      {"min_training_data", true, -1},
      {"p_min"},
      {"p_max"},
      {"d"},
      {"q_min"},
      {"q_max"}},
     0,
     SizeRule::AsGiven,
     true,
     false,
     6,
     true},
    {"arma",
     nullptr,
     "arma",
     Setup::Keywords,
     "min_training_data",
     {{"min_training_data", true, -1}, {"p_min"}, {"p_max"}, {"q_min"}, {"q_max"}},
     0,
     SizeRule::AsGiven,
     false,
     false,
     6,
     true},
    {"bats",
     "bats : BATS exponential smoothing with Box-Cox and ARMA errors",
     "bats",
     Setup::Keywords,
     "training_sample_size",
     {{"training_sample_size", true, kNoFloor}, {"box_cox_transform"}},
     0,
     SizeRule::RowsIfNone,
     true,
     true,
     8,
     false},
    {"autoforecaster",
     "autoforecaster : automatic choice among the engine's models",
     "auto",
     Setup::Keywords,
     "min_training_data",
     {{"min_training_data", true, 2}, {"error_history_length", true, 2}},
     0,
     SizeRule::AtLeastMin,
     true,
     true,
     8,
     false},
    {"arimax",
     "arimax, arimax_palr, arimax_rsar, arimax_rar, arimax_dmlr : models with exogenous columns",
     "arimax",
     Setup::Exogenous,
     nullptr,
     {},
     0,
     SizeRule::AsGiven,
     false,
     false,
     0,
     false},
    {"arimax_palr",
     nullptr,
     "arimax_palr",
     Setup::Exogenous,
     nullptr,
     {},
     0,
     SizeRule::AsGiven,
     false,
     false,
     0,
     false},
    {"arimax_rsar",
     nullptr,
     "arimax_rsar",
     Setup::Exogenous,
     nullptr,
     {},
     0,
     SizeRule::AsGiven,
     false,
     false,
     0,
     false},
    {"arimax_rar", nullptr, "arimax_rar", Setup::Exogenous, nullptr, {}, 0, SizeRule::AsGiven, false, false, 0, false},
    {"arimax_dmlr",
     nullptr,
     "arimax_dmlr",
     Setup::Exogenous,
     nullptr,
     {},
     0,
     SizeRule::AsGiven,
     false,
     false,
     0,
     false},
};

/// The row of `name` (lower case), nullptr for none.
inline const ForecasterAlgorithm* find_forecaster_algorithm(const char* name) {
    for (const auto& a : kForecasterAlgorithms)
        if (std::strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

}  // namespace velora::engine
