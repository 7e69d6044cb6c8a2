"""A small labelled anomaly search: the default n_jobs (processor count) against n_jobs=1 and against
fitting the three candidates by hand.

Data: 1,000 training rows and 300 labelled validation rows (5 % anomalies) of 5 columns.  Candidates:
IsolationForest, EmpiricalCovariance (Mahalanobis) and LocalOutlierFactor(novelty) behind
GeneralizedAnomalyModel.  "by hand": fit each on the training rows, score the validation rows with the
labelled evaluator, refit the best.  Every contender runs in a fresh interpreter (the first run pays for
any worker start) and then once more in the same interpreter; the chosen model and its score must agree.

    PYTHONPATH=build/dev/site python bench/anomaly_search.py [--repeat 2]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

RUN = textwrap.dedent("""
    import json, sys, time, warnings
    warnings.filterwarnings("ignore")
    import logging; logging.disable(logging.WARNING)
    import numpy as np, pandas as pd
    from sklearn.covariance import EmpiricalCovariance
    from sklearn.ensemble import IsolationForest
    from sklearn.neighbors import LocalOutlierFactor
    from velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
    from velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model import GeneralizedAnomalyModel
    from velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline import AnomalyPipeline
    who = sys.argv[1]
    rng = np.random.default_rng(0)
    train = pd.DataFrame(rng.normal(size=(1000, 5)), columns=list("abcde"))
    valid = pd.DataFrame(rng.normal(size=(300, 5)), columns=list("abcde"))
    y = np.zeros(300); y[:15] = 1; valid.iloc[:15] += 1.2
    def candidates():
        return [("iso", GeneralizedAnomalyModel(IsolationForest(random_state=0), predict_function="decision_function",
                                                score_sign=-1)),
                ("cov", GeneralizedAnomalyModel(EmpiricalCovariance(), predict_function="mahalanobis")),
                ("lof", GeneralizedAnomalyModel(LocalOutlierFactor(novelty=True), predict_function="decision_function",
                                                score_sign=-1))]
    def search():
        ap = AnomalyPipeline()
        ap.set_stages([candidates()])
        kw = {} if who == "default" else {"n_jobs": 1}
        ap.execute(train, valid, y, random_state=0, **kw)
        return str(ap.best_estimator.steps[-1][0]), float(ap.best_score)
    def by_hand():
        best = None
        for name, model in candidates():
            model.fit(train)
            score = AnomalyScoreEvaluator().score(model.predict(valid), y)
            if best is None or score > best[1]:
                best = (name, float(score), model)
        best[2].fit(train)
        return best[0], best[1]
    fn = by_hand if who == "hand" else search
    times = []
    for _ in range(2):
        t0 = time.perf_counter(); result = fn(); times.append(time.perf_counter() - t0)
    print(json.dumps({"first": times[0], "later": times[1], "best": result[0], "score": result[1]}))
""")


def run(who):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", RUN, who], capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    best = {}
    for _ in range(args.repeat):
        for who in ("default", "n_jobs=1", "hand"):
            r = run(who)
            b = best.setdefault(who, r)
            b["first"], b["later"] = min(b["first"], r["first"]), min(b["later"], r["later"])
    one = best["n_jobs=1"]
    print(f"== labelled anomaly search, 3 candidates, 1,300 rows, {os.cpu_count()} processors ==")
    print(f"{'contender':<10} {'first s':>8} {'later s':>8} {'first / n_jobs=1':>17} {'best':>5} {'score':>8}")
    for who, r in best.items():
        print(f"{who:<10} {r['first']:>8.2f} {r['later']:>8.2f} {r['first'] / one['first']:>17.2f} {r['best']:>5} "
              f"{r['score']:>8.4f}")


if __name__ == "__main__":
    main()
