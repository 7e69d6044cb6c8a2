// The statistical forecaster's algorithms, one row each: the name a caller gives, the engine
// model it builds and how, and what its training needs. The forecaster
// (velora_ts_libs.pelmora.pelmora_forecasters) and the list of names it publishes
// (velora_ts_libs.utils.pelmora) both read this table.
#pragma once
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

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

/// One row written field by field, so each row names what it sets: `algorithm(name, factory, setup)`
/// then any of the setters below. A field not set is off: no doc line (named on the row before),
/// no training-size keyword, no keywords, no cap, sizes as given, no season, no row check, no retries.
/// The table is built at compile time, so a row with more keys than `keys` holds does not compile.
class AlgorithmRow {
  public:
    constexpr AlgorithmRow(const char* name, const char* factory, Setup setup) : row_{} {
        row_.name = name;
        row_.factory = factory;
        row_.setup = setup;
    }
    constexpr AlgorithmRow doc(const char* line) const { return with(&ForecasterAlgorithm::doc, line); }
    constexpr AlgorithmRow size_key(const char* key) const { return with(&ForecasterAlgorithm::size_key, key); }
    constexpr AlgorithmRow keys(std::initializer_list<FactoryKey> keys) const {
        AlgorithmRow r = *this;
        std::size_t i = 0;
        for (const FactoryKey& k : keys) r.row_.keys[i++] = k;
        return r;
    }
    constexpr AlgorithmRow cap(double share) const { return with(&ForecasterAlgorithm::cap, share); }
    constexpr AlgorithmRow size_rule(SizeRule rule) const { return with(&ForecasterAlgorithm::size_rule, rule); }
    constexpr AlgorithmRow takes_season() const { return with(&ForecasterAlgorithm::takes_season, true); }
    constexpr AlgorithmRow season_from_data() const { return with(&ForecasterAlgorithm::season_from_data, true); }
    constexpr AlgorithmRow min_rows(std::size_t rows) const { return with(&ForecasterAlgorithm::min_rows, rows); }
    constexpr AlgorithmRow retries() const { return with(&ForecasterAlgorithm::retries, true); }
    constexpr operator ForecasterAlgorithm() const { return row_; }

  private:
    template <class T, class V> constexpr AlgorithmRow with(T ForecasterAlgorithm::*field, V value) const {
        AlgorithmRow r = *this;
        r.row_.*field = value;
        return r;
    }
    ForecasterAlgorithm row_;
};

constexpr AlgorithmRow algorithm(const char* name, const char* factory, Setup setup) {
    return AlgorithmRow(name, factory, setup);
}

inline constexpr ForecasterAlgorithm kForecasterAlgorithms[] = {
    algorithm("hw", "hws", Setup::HoltWinters)
        .doc("hw : Holt-Winters (additive or multiplicative by algorithm_type)")
        .keys({{"samples_per_season", true, 2},
               {"initial_training_seasons"},
               {"algorithm_type"},
               {"compute_seasonality"},
               {"error_history_length", true, 2},
               {"use_full_error_history"}})
        .cap(0.5)
        .takes_season()
        .min_rows(5),
    algorithm("arima", "arima", Setup::Keywords)
        .doc("arima, arma : autoregressive moving-average models")
        .size_key("min_training_data")
        .keys({{"error_horizon_length", true, 2},
               {"use_full_error_history"},
               {"force_model"},
               {"min_training_data", true, -1},
               {"p_min"},
               {"p_max"},
               {"d"},
               {"q_min"},
               {"q_max"}})
        .takes_season()
        .min_rows(6)
        .retries(),
    algorithm("arma", "arma", Setup::Keywords)
        .size_key("min_training_data")
        .keys({{"min_training_data", true, -1}, {"p_min"}, {"p_max"}, {"q_min"}, {"q_max"}})
        .min_rows(6)
        .retries(),
    algorithm("bats", "bats", Setup::Keywords)
        .doc("bats : BATS exponential smoothing with Box-Cox and ARMA errors")
        .size_key("training_sample_size")
        .keys({{"training_sample_size", true, kNoFloor}, {"box_cox_transform"}})
        .size_rule(SizeRule::RowsIfNone)
        .takes_season()
        .season_from_data()
        .min_rows(8),
    algorithm("autoforecaster", "auto", Setup::Keywords)
        .doc("autoforecaster : automatic choice among the engine's models")
        .size_key("min_training_data")
        .keys({{"min_training_data", true, 2}, {"error_history_length", true, 2}})
        .size_rule(SizeRule::AtLeastMin)
        .takes_season()
        .season_from_data()
        .min_rows(8),
    algorithm("arimax", "arimax", Setup::Exogenous)
        .doc("arimax, arimax_palr, arimax_rsar, arimax_rar, arimax_dmlr : models with exogenous columns"),
    algorithm("arimax_palr", "arimax_palr", Setup::Exogenous),
    algorithm("arimax_rsar", "arimax_rsar", Setup::Exogenous),
    algorithm("arimax_rar", "arimax_rar", Setup::Exogenous),
    algorithm("arimax_dmlr", "arimax_dmlr", Setup::Exogenous),
};

/// The row of `name` (lower case), nullptr for none.
inline const ForecasterAlgorithm* find_forecaster_algorithm(const char* name) {
    for (const auto& a : kForecasterAlgorithms)
        if (std::strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

}  // namespace velora::engine
