// Episode tables: one row per episode, holding its id and its readings in one cell.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static nb::object generate_episode_data(nb::object input_df, nb::object episode_id, nb::object sensor_columns,
                                        nb::object time_column, nb::object episode_data_type) {
    nb::object pd = global("pd");
    // Without sensor columns the cell holds the time column alone, or no columns if that is
    // missing too.
    if (sensor_columns.is_none()) sensor_columns = nb::list();
    // With time column "t" and sensors ["a", "b"] the selection is ["t", "a", "b"]. The sensor
    // columns must be a list here, since Python cannot add a tuple to a list.
    nb::object columns =
        time_column.is_none() ? sensor_columns : nb::list(nb::make_tuple(time_column)) + sensor_columns;
    nb::list ids, data;
    for (nb::handle group : input_df.attr("groupby")(episode_id)) {
        std::vector<nb::object> pair = unpack(group, 2);
        ids.append(pair[0]);
        nb::object frame = pair[1][columns];
        // to_dict() maps each column to a dict from row index to value, so the original index
        // survives in both forms.
        if (eq(episode_data_type, nb::int_(1)))
            frame = frame.attr("to_dict")();
        else if (!eq(episode_data_type, nb::int_(0)))
            raise(PyExc_Exception, "`episode_data_type` value is invalid. Provide value of either 0 or 1.");
        data.append(frame);
    }
    // A frame made from a plain list has one column named 0, hence the renaming on the next line.
    nb::object table = pd.attr("DataFrame")(ids);
    table.attr("columns") = nb::list(nb::make_tuple(episode_id));
    // Ids and readings were appended in the same loop, so they match by position; sorting comes
    // afterwards and moves whole rows.
    table["episode_data"] = data;
    return table.attr("sort_values")("by"_a = episode_id).attr("reset_index")("drop"_a = true);
}

VELORA_MODULE(m) {
    m.import("pandas", "pd");
    m.def("generate_episode_data", generate_episode_data,
          {"input_df", "episode_id", "sensor_columns", "time_column", arg("episode_data_type") = 0},
          "Episode table of input_df: one row per episode id (ascending) with the episode's readings\n"
          "(time column first, then the sensor columns) as a data frame (episode_data_type 0) or its\n"
          "dictionary form (1) in the column \"episode_data\".");
}
