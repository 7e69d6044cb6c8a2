"""Re-gridding of time-stamped events against a pandas transcription.

1,000,000 events with exponential gaps (a Poisson process), integer codes [n, 7] in 0..8, padding
code 9, resolution = the mean gap, nearest-grid-point assignment, the event closest in time kept per
grid point (lowest position on ties), runs of padding cut at 40 (drop_n_consecutive_paddings), trailing
padding removed, verbose off. The pandas version is what a user would write: bucket per event, a
groupby for the closest event, a reindex onto the grid, a run counter by cumulative sums. The outputs
must be identical; two more cases use a fifth of the mean gap (many empty grid points, long runs
 cut) and five times the mean gap (many collisions).

Run:  PYTHONPATH=build/dev/site /work/bench-venv/bin/python bench/events_regrid.py
"""

import numpy as np
import pandas as pd

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters import (
    timeStampedToTimeEquidistant as TS)

from _timing import timed

N, F, DROP = 1_000_000, 7, 40


def pandas_regrid(codes, t, res, pad, drop_n):
    t0 = t[0]
    G = int(np.ceil((t[-1] - t0) / res)) + 1
    step, last = (t0 + 1 * res) - t0, t0 + (G - 1) * res
    q = np.rint((t - t0) / step)
    bucket = np.where(t < t0, 0, np.where(t >= last, G - 1, q)).astype(np.int64)
    df = pd.DataFrame({"bucket": bucket, "dist": np.abs((t0 + bucket * res) - t), "pos": np.arange(len(t))})
    best = df.sort_values(["bucket", "dist", "pos"], kind="stable").drop_duplicates("bucket")
    grid = best.set_index("bucket")["pos"].reindex(pd.RangeIndex(G), fill_value=-1)
    is_pad = grid.lt(0)
    run = is_pad.astype(int).groupby((~is_pad).cumsum()).cumsum()
    kept = grid[run < drop_n]
    # trailing padding (and trailing events equal to it) goes
    rows = np.vstack([codes, pad])[np.where(kept.to_numpy() < 0, len(codes), kept.to_numpy())]
    end = len(rows)
    while end and np.array_equal(rows[end - 1], pad):
        end -= 1
    times = t0 + kept.index.to_numpy()[:end] * res
    return rows[:end], times, kept.to_numpy()[:end]


def main():
    rng = np.random.default_rng(7)
    gaps = rng.exponential(1.0, N)
    t = np.cumsum(gaps)
    codes = rng.integers(0, 9, (N, F))
    pad = [9] * F
    print("case | engine s | pandas s | speed-up | identical | engine MiB | pandas MiB | grid points kept")
    for label, res in (("resolution = mean gap", gaps.mean()), ("resolution = mean gap / 5", gaps.mean() / 5), ("resolution = 5 x mean gap", 5 * gaps.mean())):
        regrid = TS(time_resolution=res, padding_object=pad, bucket_assignment_func=TS._min_distance_bucket_assignment_function,
                    reconciliation_func=TS._default_reconciliation_function, verbose=False)
        te, ours, pe = timed(lambda: regrid.transform(events=codes, timestamp_list=t, drop_n_consecutive_paddings=DROP))
        tp, theirs, pp = timed(lambda: pandas_regrid(codes, t, res, np.asarray(pad), DROP))
        same = all(np.array_equal(a, b) for a, b in zip(ours, theirs))
        print(f"{label} | {te:.3f} | {tp:.3f} | {tp / te:.1f}x | {same} | {pe:.0f} | {pp:.0f} | {len(ours[2])}")


if __name__ == "__main__":
    main()
