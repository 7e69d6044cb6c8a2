// The asynchronous search of the pipeline: the run in one child process with a
// process group of its own, the module slots that hold it, the channel of its result,
// and reading, losing and stopping it.
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.h"

using namespace velora;
using namespace nb::literals;

namespace qarnpipe {

namespace {

// ---- the asynchronous search's module slots ----------------------------------------------

nb::object module_slot(const char* name) {
    nb::dict d = nb::borrow<nb::dict>(this_module().attr("__dict__"));
    return d.contains(name) ? nb::object(d[name]) : nb::object();
}

/// The pipeline that started the search held in the module slots, or None.
nb::object slot_owner() {
    nb::object ref = module_slot("_task_owner");
    return ref.is_valid() ? ref() : nb::none();
}

bool task_alive() {
    nb::object task = module_slot("task");
    return task.is_valid() && truthy(task.attr("is_alive")());
}

// ---- the child's process group -----------------------------------------------------------
// The child runs in a process group of its own, which the joblib workers, engines and
// resource trackers it starts join. Stopping the search, or finding the child gone,
// ends that group whole: nothing the search started outlives it.

bool group_alive(long group);

/// The child's process group while a process of it is left, else -1. A group seen empty
/// is forgotten: its number may then be given to an unrelated process.
long task_group() {
    nb::object slot = module_slot("_task_group");
    long group = slot.is_valid() && !slot.is_none() ? nb::cast<long>(slot) : -1;
    if (group > 0 && !group_alive(group)) {
        nb::setattr(this_module(), "_task_group", none());
        return -1;
    }
    return group;
}

/// Whether any process of the group is left.
bool group_alive(long group) {
    if (group <= 0) return false;
    try {
        global("os").attr("killpg")(group, 0);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

void signal_group(long group, const char* signal_name) {
    try {
        global("os").attr("killpg")(group, global("signal").attr(signal_name));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

/// Waits up to `seconds` for the group to end; true when it has.
bool group_ended(long group, double seconds) {
    nb::object sleep = global("time").attr("sleep");
    for (double waited = 0; waited < seconds; waited += 0.05) {
        // The child is ours to reap (is_alive does): until then it stays in its group.
        task_alive();
        if (!group_alive(group)) return true;
        sleep(0.05);
    }
    return !group_alive(group);
}

/// Ends what is left of the child's group: SIGTERM, then SIGKILL for what has not ended
/// a few seconds later (resource trackers end by themselves, after cleaning up, once
/// the processes they serve are gone).
void end_group(double grace) {
    long group = task_group();
    if (group < 0) return;
    signal_group(group, "SIGTERM");
    if (!group_ended(group, grace)) {
        signal_group(group, "SIGKILL");
        group_ended(group, grace);
    }
    task_group();
}

/// The run of this object ended without a result: say so and free the object.
nb::object lost_run(nb::object self, const char* why, bool our_child = true) {
    nb::object task = module_slot("task");
    if (our_child) {
        // Whatever the child left running (its workers) ends with it.
        end_group(5.0);
        if (task.is_valid()) task.attr("join")(1.0);
    }
    nb::object code = task.is_valid() ? nb::object(task.attr("exitcode")) : nb::none();
    LOGGER().attr("error")("The asynchronous search ended without a result (%s, exit code %s).", why, code);
    set_state(self, -1);
    return none();
}

}  // namespace

// ---- the asynchronous run ------------------------------------------------------------------

void execute_async(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                   nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                   nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                   nb::object random_state, nb::object total_execution_time) {
    // One asynchronous search per process: the slots hold one child and one queue. A
    // child whose owner has read its result (or given up on it) is only ending.
    nb::object owner = slot_owner();
    if (!owner.is_none() && !owner.is(self) && eq(owner.attr("_current_execution_state"), nb::int_(0)) && task_alive())
        raise(PyExc_RuntimeError,
              "An asynchronous search of another pipeline is running in this process; read its "
              "result with get_result or end it with stop_execution first.");
    nb::object previous = self.attr("_current_execution_state");
    Settings s = prepared_settings(self, previous, X, y, exectype, n_jobs, pre_dispatch, verbosity, param_grid,
                                   num_option_per_pipeline, max_eval_time_minute, upload_data, random_state,
                                   total_execution_time);
    restoring_state(self, previous, [&] {
        nb::object mp = global("multiprocessing");
        nb::object queue = global("ResultChannel")();
        nb::setattr(this_module(), "result_queue", queue);
        const Backend& b = route(self, s.exectype);
        nb::list args = adaptor_args(b, s);
        args.append(queue);
        nb::object task = mp.attr("Process")("target"_a = self.attr(b.adaptor), "args"_a = nb::tuple(args));
        nb::setattr(this_module(), "task", task);
        nb::setattr(this_module(), "_task_owner", import_name("weakref", "ref")(self));
        nb::setattr(this_module(), "_task_group", none());
        // The forked child makes itself a group leader before it runs anything (see
        // _enter_own_group); this side does the same, for the other start methods.
        nb::setattr(this_module(), "_starting_search", nb::bool_(true));
        try {
            task.attr("start")();
        } catch (...) {
            nb::setattr(this_module(), "_starting_search", nb::bool_(false));
            throw;
        }
        nb::setattr(this_module(), "_starting_search", nb::bool_(false));
        nb::object os = global("os");
        nb::object pid = task.attr("pid");
        if (!nb::hasattr(os, "setpgid")) {  // no process groups on this system
            queue.attr("_close_writer")();
            return 0;
        }
        try {
            os.attr("setpgid")(pid, pid);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError))  // the child did it first, or has already ended
                throw;
        }
        try {
            if (eq(os.attr("getpgid")(pid), pid)) nb::setattr(this_module(), "_task_group", pid);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        // From now on only the child can write: a child that dies mid-write gives the
        // reader an end of file, not a wait for bytes that never come.
        queue.attr("_close_writer")();
        return 0;
    });
}

/// In a forked child: a new process group when the fork is the asynchronous search's.
void enter_own_group() {
    nb::object starting = module_slot("_starting_search");
    if (starting.is_valid() && truthy(starting)) {
        nb::setattr(this_module(), "_starting_search", nb::bool_(false));
        global("os").attr("setpgid")(0, 0);
    }
}

/// At the interpreter's exit nobody can read the result any more: the search ends.
void end_search_at_exit() {
    nb::object task = module_slot("task");
    if (!task.is_valid() || !truthy(task.attr("is_alive")())) return;
    end_group(2.0);
    if (truthy(task.attr("is_alive")())) task.attr("terminate")();
}

// ---- the result channel ---------------------------------------------------------------

void channel_init(nb::object self) {
    nb::object ends = global("multiprocessing").attr("Pipe")("duplex"_a = false);
    nb::setattr(self, "_reader", ends[0]);
    nb::setattr(self, "_writer", ends[1]);
}

void channel_put(nb::object self, nb::object obj, nb::object block, nb::object timeout) {
    (void)block, (void)timeout;
    nb::object writer = self.attr("_writer");
    if (writer.is_none()) raise(PyExc_ValueError, "this end of the result channel only reads");
    writer.attr("send")(obj);
}

nb::object channel_get(nb::object self, nb::object block, nb::object timeout) {
    nb::object wait = truthy(block) ? timeout : nb::object(nb::float_(0.0));
    if (!truthy(self.attr("_reader").attr("poll")(wait))) {
        raise_error(global("queue").attr("Empty")());
    }
    // A writer that ended before or during its item: EOFError, or OSError for a short read.
    return self.attr("_reader").attr("recv")();
}

void channel_close_writer(nb::object self) {
    nb::object writer = self.attr("_writer");
    if (!writer.is_none()) writer.attr("close")();
    nb::setattr(self, "_writer", none());
}

// ---- reading and stopping ------------------------------------------------------------------

nb::object get_result(nb::object self, nb::object block, nb::object verbosity) {
    nb::object state = self.attr("_is_execution_finished");
    if (eq(state, str("started"))) {
        nb::object queue = global("result_queue");
        nb::object owner = slot_owner();
        if (!owner.is_none() && !owner.is(self))
            return lost_run(self, "another pipeline has started a search since", false);
        nb::object empty = global("queue").attr("Empty");
        nb::object item;
        bool ended = false;  // the channel is at its end, or an item was cut short
        auto read = [&](nb::object timeout_or_block, bool timed) -> bool {
            try {
                item = timed ? queue.attr("get")("timeout"_a = timeout_or_block)
                             : queue.attr("get")("block"_a = timeout_or_block);
                return true;
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_EOFError) || e.matches(PyExc_OSError))
                    ended = true;
                else if (!e.matches(empty))
                    throw;
                return false;
            }
        };
        if (truthy(block)) {
            // Wait for the item while the child lives; a dead child sends nothing more.
            while (!read(nb::float_(0.2), true)) {
                if (ended) return lost_run(self, "the child process has ended");
                if (!task_alive()) {
                    if (read(nb::float_(0.2), true)) break;
                    return lost_run(self, "the child process has ended");
                }
            }
        } else if (!read(nb::bool_(false), false)) {
            if (ended || (!task_alive() && !read(nb::bool_(false), false)))
                return lost_run(self, "the child process has ended");
            return none();
        }
        if (truthy(item) && truthy(item[0])) {
            nb::setattr(self, "best_estimators", item[0]);
            nb::setattr(self, "best_scores", item[1]);
            if (nb::len(nb::object(self.attr("best_scores"))) == nb::len(graph_paths(self))) {
                set_state(self, 1);
                self.attr("_post_exec")(verbosity);
                return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
            }
        }
        return item;
    }
    if (eq(state, str("completed"))) {
        LOGGER().attr("warning")("The pipeline execution has finished.");
        return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
    }
    LOGGER().attr("warning")("The pipeline execution has not started.");
    return none();
}

void stop_execution(nb::object) {
    try {
        nb::object task = global("task");
        long group = task_group();
        if (truthy(task.attr("is_alive")()) || group > 0) {
            nb::object sleep = import_name("time", "sleep");
            // The child and every process of its group: its workers would go on with the fit.
            if (group > 0)
                signal_group(group, "SIGTERM");
            else
                task.attr("terminate")();
            sleep(1);
            task.attr("join")();
            end_group(5.0);
            sleep(1);
            // Nothing runs for the owner any more: it may start again.
            nb::object owner = slot_owner();
            if (!owner.is_none() && eq(owner.attr("_current_execution_state"), nb::int_(0))) set_state(owner, -1);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

}  // namespace qarnpipe
