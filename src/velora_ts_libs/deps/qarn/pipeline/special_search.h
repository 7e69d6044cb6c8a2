// What the searches made for one kind of time-series path (prediction, prediction-based
// anomaly detection, classification) have in common; included by their module files.
#pragma once

#include "support/velora.h"

#include <initializer_list>
#include <utility>

namespace velora::special_search {

/// The constructor's last step: each setting stored under its name (in this order), the
/// search state (cv, scoring, best_estimator, best_score) cleared, then
/// self._init_execution_params() presets what the kind of search needs.
inline void init_settings(nb::handle self, std::initializer_list<std::pair<const char*, nb::handle>> settings) {
    for (const auto& [name, value] : settings) nb::setattr(self, name, value);
    for (const char* name : {"cv", "scoring", "best_estimator", "best_score"}) nb::setattr(self, name, none());
    self.attr("_init_execution_params")();
}

/// The keywords every path is built with: a new dictionary of the current attributes
/// `names`, in this order.
inline nb::dict path_keywords(nb::handle self, std::initializer_list<const char*> names) {
    nb::dict keywords;
    for (const char* name : names) keywords[name] = self.attr(name);
    return keywords;
}

/// add_stages(self, stages): the stages go to the search graph.
inline void add_stages(nb::object self, nb::object stages) {
    self.attr("_qarngraph").attr("add_stages")(stages);
}
inline constexpr const char* kAddStagesDoc =
    "Add a set of graph nodes given as a list of lists: another set of nodes from start to end is\n"
    "appended to the existing graph; the nodes already in the graph stay.";

}  // namespace velora::special_search
