"""Pipeline-path search against scikit-learn's GridSearchCV.

The peer searches the same paths as one GridSearchCV over a pipeline whose steps are
the grid ([{"s0": [first step], "s1": [second step]}, ...] in path order), with the
same folds and scorer; both give failing fits NaN. Two cases:
  classification  stages 2 and 5 of get_ac_dag() (7 scalers x 17 classifiers = 119
                  paths) on make_classification(1000, 20); cv=3 (stratified), the
                  classifiers' own score;
  forecast        get_fast_ML_forecaster_dag() (5 window steps x 6 regressors = 30
                  Forecaster paths) on a seasonal series of 2,000 points; look-back 24,
                  one step ahead, TimeSeriesSplit(3), the Forecaster's own score.
  probes          64 one-step paths of a classifier that sleeps 0.25 s in fit, cv=3: the
                  search machinery's own cost and speed-up, free of the machine's load.
Every contender runs in a fresh interpreter; runs at one job limit every thread pool
to one thread for both. Reported: wall time, the ratio to the peer, the best path and
score (must agree), the speed-up from one job to all cores, peak memory (the run's
process and its workers), and what execute_async adds to execute.

    PYTHONPATH=build/dev/site python bench/search_bench.py [--case C] [--jobs J ...] [--repeat N]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

RUN = textwrap.dedent("""
    import json, resource, sys, time, warnings
    import numpy as np
    warnings.filterwarnings("ignore")
    import logging; logging.disable(logging.WARNING)
    from sklearn.datasets import make_classification
    from velora_ts_libs.deps.qarn.utils.classification_dag import get_ac_dag
    case, who, n_jobs, refit = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if case == "probes":
        import time as clock
        from sklearn.base import BaseEstimator, ClassifierMixin
        from sklearn.pipeline import Pipeline

        class Sleeper(ClassifierMixin, BaseEstimator):
            def __init__(self, bias=0.0):
                self.bias = bias

            def fit(self, X, y):
                clock.sleep(0.25)
                self.classes_ = np.unique(y)
                return self

            def predict(self, X):
                return np.full(len(X), self.classes_[0])

            def score(self, X, y):
                return float(np.mean(self.predict(X) == y)) + self.bias

        X, y = make_classification(300, 5, random_state=0)
        stages = [[("none", "passthrough")], [("m%d" % i, Sleeper(bias=i / 1000)) for i in range(64)]]
        cv, path_type, path_args = 3, Pipeline, {}
    elif case == "classification":
        from sklearn.pipeline import Pipeline
        X, y = make_classification(1000, 20, random_state=0)
        dag = get_ac_dag()
        stages = [dag[1], dag[4]]
        cv, path_type, path_args = 3, Pipeline, {}
    else:
        from sklearn.model_selection import TimeSeriesSplit
        from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
        from velora_ts_libs.deps.qarn.utils.timeseries_pred_dag import get_fast_ML_forecaster_dag
        t = np.arange(2000)
        rng = np.random.default_rng(0)
        X = (20 + 3 * np.sin(2 * np.pi * t / 24) + np.sin(2 * np.pi * t / 168) + 0.002 * t
             + 0.3 * rng.standard_normal(2000)).reshape(-1, 1)
        y = None
        stages = get_fast_ML_forecaster_dag()
        cv, path_type = TimeSeriesSplit(3), Forecaster
        path_args = {"feature_columns": [0], "target_columns": [0], "lookback_win": 24, "pred_win": 1}
    if who == "peer":
        from sklearn.model_selection import GridSearchCV
        grid = [{"s0": [s], "s1": [c]} for _, s in stages[0] for _, c in stages[1]]
        names = [(a, b) for a, _ in stages[0] for b, _ in stages[1]]
        # The final step is a classifier or regressor, so the folds are made as for every path.
        search = GridSearchCV(path_type([("s0", "passthrough"), ("s1", stages[1][0][1])], **path_args), grid,
                              cv=cv, n_jobs=n_jobs, error_score=np.nan)
        start = time.perf_counter()
        search.fit(X, y)
        seconds = time.perf_counter() - start
        best, score = int(search.best_index_), float(search.best_score_)
        path = " -> ".join(names[best])
    else:
        from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
        from velora_ts_libs.deps.qarn.utils.pipeline_utils import get_pipeline_str
        p = QARNPipeline()
        p.set_stages(stages)
        p.set_cross_validation(cv)
        p.set_pipeline_type_for_path(path_type)
        p.set_pipeline_init_param_for_path(path_args)
        p.set_environment_config({"TUNING_PARAM": {"refit": True if refit == "all" else refit}})
        start = time.perf_counter()
        if who == "async":
            p.execute_async(X, y, n_jobs=n_jobs)
            estimator, score = p.get_result(block=True)
        else:
            estimator, score = p.execute(X, y, n_jobs=n_jobs)
        seconds = time.perf_counter() - start
        best = int(np.nanargmax(p.best_scores))
        path, score = get_pipeline_str(estimator), float(score)
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            + resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss) / 1024
    print(json.dumps({"seconds": seconds, "best": best, "path": path, "score": score, "peak_mb": peak}))
""")

ONE_THREAD = {k: "1" for k in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                               "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")}


def run(case, who, n_jobs, refit="all"):
    env = dict(os.environ)
    if n_jobs == 1:
        env.update(ONE_THREAD)
    out = subprocess.run([sys.executable, "-c", RUN, case, who, str(n_jobs), refit], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of(runs):
    return min(runs, key=lambda r: r["seconds"])


def bench(case, jobs, repeat):
    cores = os.cpu_count()
    rows, ours_times = [], {}
    for n_jobs in jobs:
        peer = best_of([run(case, "peer", n_jobs) for _ in range(repeat)])
        rows.append(("GridSearchCV", n_jobs, peer, peer))
        for label, refit in (("QARNPipeline, every path refitted", "all"),
                             ("QARNPipeline, best path refitted", "best")):
            ours = best_of([run(case, "ours", n_jobs, refit) for _ in range(repeat)])
            rows.append((label, n_jobs, ours, peer))
            ours_times[(refit, n_jobs)] = ours["seconds"]
    print(f"== {case}")
    print(f"{'contender':36} {'jobs':>4} {'seconds':>8} {'ratio':>6} {'peak MB':>8}  best path (score)")
    for label, n_jobs, r, peer in rows:
        agree = "" if (r["best"], r["score"]) == (peer["best"], peer["score"]) else "  DIFFERS FROM THE PEER"
        print(f"{label:36} {n_jobs:>4} {r['seconds']:8.1f} {r['seconds'] / peer['seconds']:6.2f} "
              f"{r['peak_mb']:8.0f}  {r['path']} ({r['score']:.4f}){agree}")
    if 1 in jobs and cores in jobs and cores != 1:
        for refit in ("all", "best"):
            speedup = ours_times[(refit, 1)] / ours_times[(refit, cores)]
            print(f"speed-up 1 -> {cores} jobs (refit {refit}): {speedup:.2f} (goal >= {0.75 * cores:.2f})")
    sync = best_of([run(case, "ours", cores, "best") for _ in range(repeat)])
    asynchronous = best_of([run(case, "async", cores, "best") for _ in range(repeat)])
    print(f"execute_async + get_result(block=True) adds {asynchronous['seconds'] - sync['seconds']:+.2f} s to "
          f"execute ({sync['seconds']:.1f} s) at {cores} jobs", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=["classification", "forecast", "probes"], nargs="*",
                        default=["classification", "forecast", "probes"])
    parser.add_argument("--repeat", type=int, default=1, help="runs per contender; the fastest counts")
    parser.add_argument("--jobs", type=int, nargs="*", default=[1, os.cpu_count()])
    args = parser.parse_args()
    for case in args.case:
        bench(case, args.jobs, args.repeat)


if __name__ == "__main__":
    main()
