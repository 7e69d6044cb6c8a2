"""The search on Spark (local[N]) and on Ray against the single-node back end.

The 119 paths of the search-core benchmark: stages 2 and 5 of get_ac_dag() (7 scalers x
17 classifiers) on make_classification(1000, 20), cv=3, every path's best refitted. The
single-node back end runs all (path, fold) fits in one joblib pool of N workers; Spark
runs one task per path on local[N], Ray one task per path on a local Ray of N CPUs.
Every contender runs in a fresh interpreter, the contenders taking turns; the best of
--repeat runs counts. The engine's start (the JVM and its first
Python workers; ray.init) is reported apart from the search. Reported: wall time of the
search, the overhead per path against the single-node back end ((engine - single) / 119),
the best path and score (must agree), and peak memory of the driver and its children.

    PYTHONPATH=build/dev/site python bench/backends_bench.py [--cores 2 4] [--repeat N]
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
    from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
    from velora_ts_libs.deps.qarn.utils.pipeline_utils import get_pipeline_str
    who, n = sys.argv[1], int(sys.argv[2])
    X, y = make_classification(1000, 20, random_state=0)
    dag = get_ac_dag()
    p = QARNPipeline()
    p.set_stages([dag[1], dag[4]])
    start_seconds = 0.0
    if who == "spark":
        from velora_ts_libs.deps.qarn.utils.package_version_check import check_pyspark_version
        from pyspark import SparkConf, SparkContext
        check_pyspark_version()
        t = time.perf_counter()
        sc = SparkContext.getOrCreate(SparkConf().setMaster(f"local[{n}]").set("spark.ui.enabled", "false")
                                      .set("spark.ui.showConsoleProgress", "false"))
        sc.setLogLevel("ERROR")
        sc.parallelize(range(n), n).map(lambda i: i).collect()      # the Python workers up
        start_seconds = time.perf_counter() - t
        exectype = "spark_node_complete_search"
    elif who == "ray":
        import ray
        t = time.perf_counter()
        ray.init(num_cpus=n, include_dashboard=False, log_to_driver=False)
        start_seconds = time.perf_counter() - t
        exectype = "ray_search"
    else:
        exectype = "single_node_complete_search"
    t = time.perf_counter()
    estimator, score = p.execute(X, y, exectype=exectype, n_jobs=n)
    seconds = time.perf_counter() - t
    best = int(np.nanargmax(p.best_scores))
    peak = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            + resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss) / 1024
    print(json.dumps({"seconds": seconds, "start": start_seconds, "best": best, "path": get_pipeline_str(estimator),
                      "score": float(score), "scores": [float(s) for s in p.best_scores], "peak_mb": peak}))
""")


def run(who, n):
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    out = subprocess.run([sys.executable, "-c", RUN, who, str(n)], env=env, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of(runs):
    return min(runs, key=lambda r: r["seconds"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cores", type=int, nargs="+", default=[2, 4])
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    rows = []
    for n in args.cores:
        # The contenders take turns, so a change in the machine's load reaches them alike.
        runs = {"single": [], "spark": [], "ray": []}
        for _ in range(args.repeat):
            for who in runs:
                runs[who].append(run(who, n))
        single = best_of(runs["single"])
        rows.append(("single node", n, single, None))
        for who, name in (("spark", f"Spark local[{n}]"), ("ray", f"Ray num_cpus={n}")):
            r = best_of(runs[who])
            same = r["best"] == single["best"] and r["score"] == single["score"] and r["scores"] == single["scores"]
            assert same, f"{name} disagrees with the single-node back end: {r['path']} {r['score']}"
            rows.append((name, n, r, (r["seconds"] - single["seconds"]) / 119 * 1000))
    print(f"{'back end':<18} {'cores':>5} {'engine start s':>14} {'search s':>9} {'overhead ms/path':>17} "
          f"{'peak MB':>8}  best path (score)")
    for name, n, r, overhead in rows:
        print(f"{name:<18} {n:>5} {r['start']:>14.2f} {r['seconds']:>9.2f} "
              f"{'' if overhead is None else f'{overhead:+.1f}':>17} {r['peak_mb']:>8.0f}  {r['path']} ({r['score']:.4f})")
    print("every path's score agrees exactly with the single-node back end's")


if __name__ == "__main__":
    main()
