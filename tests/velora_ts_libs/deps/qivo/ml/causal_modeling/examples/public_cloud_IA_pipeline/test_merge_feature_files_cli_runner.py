import pickle

import h5py
import numpy as np
import pytest

from conftest import v2_alerts


def feature_file(path, n_train, n_dev=3, n_test=2, win=20, F=7, tag=0, skip=()):
    with h5py.File(path, "w") as f:
        for part, n in (("train", n_train), ("dev", n_dev), ("test", n_test)):
            X = np.full((n, win, F), tag, dtype=np.int64)
            for key in (f"X_{part}", f"Y_{part}"):
                if key not in skip:
                    f.create_dataset(key, data=X)
            f.create_dataset(f"{part}set_simid", data=np.arange(n))
            if f"{part}set_info" not in skip:
                ids = np.full((n, win), f"id{tag}", dtype=object)
                f.create_dataset(f"{part}set_info", data=np.frombuffer(pickle.dumps(ids), np.uint8))
        f.create_dataset("X_train_descr", data=f"descr{tag}")
    return str(path)


def unpickle(f, key):
    return pickle.loads(f[key][()].tobytes())


def test_pool_of_two_files(merge_feature_files, tmp_path):
    a = feature_file(tmp_path / "a.h5", 80, tag=1)
    b = feature_file(tmp_path / "b.h5", 50, tag=2)
    (tmp_path / "fof").write_text(f"  {a}\n{b}  \n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [f"INFO: Processing input file {a}", f"INFO: Processing input file {b}",
                                     "INFO: Created a pool file with X_train shape=(130, 20, 7)"]
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        assert f["X_train"].shape == f["Y_train"].shape == (130, 20, 7) and f["X_train"].maxshape == (None, 20, 7)
        assert f["X_train"][79, 0, 0] == 1 and f["X_train"][80, 0, 0] == 2
        assert f["X_test"].shape == (4, 20, 7) and f["X_train_descr"][()] == b"descr1"
        info = unpickle(f, "trainset_info")
        assert info.shape == (130, 20) and info[0, 0] == "id1" and info[-1, 0] == "id2"
        assert f["trainset_simid"].shape == (80,)


def test_skips_and_missing_collateral(merge_feature_files, tmp_path):
    a = feature_file(tmp_path / "a.h5", 4, tag=1, skip=("X_dev", "Y_test"))
    b = feature_file(tmp_path / "b.h5", 5, tag=2, skip=("devset_info",))
    c = feature_file(tmp_path / "c.h5", 6, n_dev=0, tag=3, skip=("devset_info",))
    (tmp_path / "fof").write_text(f"{a}\n{b}\n{c}\n{b}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"WARN: Skipping {a} due to missing key X_dev"
    assert ("WARN: Could not find any content for collateral info key=devset_info SKIPPING (check the source files)"
            in lines)
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        assert f["X_train"].shape[0] == 16 and f["X_dev"].shape[0] == 6 and "devset_info" not in f
        assert f["X_train_descr"][()] == b"descr2"


def test_no_accepted_input_fails_and_leaves_no_pool(merge_feature_files, tmp_path):
    a = feature_file(tmp_path / "a.h5", 4, skip=("X_train",))
    (tmp_path / "fof").write_text(f"{a}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode != 0 and "ERROR: no input file accepted" in r.stderr
    assert r.stdout.count("WARN: Could not find any content") == 3
    assert not (tmp_path / "pool.h5").exists()


def test_usage_errors(merge_feature_files):
    r = merge_feature_files("-i", "x")
    assert r.returncode == 2 and "required" in r.stderr


def test_generator_files_merge(ferrow_features, merge_feature_files, alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    for name in ("g1.h5", "g2.h5"):
        assert ferrow_features("-i", fof, "-o", name, "-t", "1", "-win", "5", "-v", "v4", "-s").returncode == 0
    (tmp_path / "list").write_text("g1.h5\ng2.h5\n")
    r = merge_feature_files("-i", "list", "-o", "pool.h5")
    assert r.stdout.splitlines()[-1] == "INFO: Created a pool file with X_train shape=(400, 5, 7)"
    with h5py.File(tmp_path / "pool.h5", "r") as f, h5py.File(tmp_path / "g1.h5", "r") as g:
        assert unpickle(f, "testset_info").shape == (50, 5)
        assert f["X_train_descr"].dtype == g["X_train_descr"].dtype and f["X_train_descr"][()] == g["X_train_descr"][()]
