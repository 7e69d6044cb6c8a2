import os
import pickle
import time

import h5py
import numpy as np
import pytest

from tests.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_samples import v2_alerts
from tests.support.hostile_pickles import CHAINS


def feature_file(path, n_train, n_dev=3, n_test=2, win=20, F=7, tag=0, skip=(), dtype=np.int64, info=None):
    """A feature file; its alert ids pickled as files were written before (or `info`, raw bytes for train)."""
    with h5py.File(path, "w") as f:
        for part, n in (("train", n_train), ("dev", n_dev), ("test", n_test)):
            X = np.full((n, win, F), tag, dtype=dtype)
            for key in (f"X_{part}", f"Y_{part}"):
                if key not in skip:
                    f.create_dataset(key, data=X)
            f.create_dataset(f"{part}set_simid", data=np.arange(n))
            if f"{part}set_info" not in skip:
                ids = np.full((n, win), f"id{tag}", dtype=object)
                data = info if info is not None and part == "train" else pickle.dumps(ids)
                f.create_dataset(f"{part}set_info", data=np.frombuffer(data, np.uint8))
        f.create_dataset("X_train_descr", data=f"descr{tag}")
    return str(path)


def unpickle(f, key):
    """The pooled alert ids: an array dataset, texts as str."""
    ds = f[key]
    assert ds.ndim == 2 and ds.dtype != np.uint8
    return ds.asstr()[()] if h5py.check_string_dtype(ds.dtype) else ds[()]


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


def rows(path, key="X_train"):
    with h5py.File(path, "r") as f:
        return f[key][()]


def one_error_line(r, text):
    assert r.returncode == 1 and r.stderr.splitlines() == [r.stderr.strip()], r.stderr
    assert r.stderr.startswith("ERROR: ") and text in r.stderr, r.stderr


@pytest.mark.parametrize("out", ["a.h5", "./sub/../a.h5", "link.h5"])
def test_output_among_the_inputs_is_refused(merge_feature_files, tmp_path, out):
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    b = feature_file(tmp_path / "b.h5", 5, tag=2)
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.h5").symlink_to(tmp_path / "a.h5")
    (tmp_path / "fof").write_text(f"{a}\n{b}\n")
    r = merge_feature_files("-i", "fof", "-o", out)
    one_error_line(r, f"ERROR: the output file {out} is one of the input files")
    assert rows(a).shape == (4, 20, 7) and (rows(a) == 1).all()


@pytest.mark.parametrize("bad, message", [
    ("missing.h5", "ERROR: input file missing.h5 does not exist."),
    ("", "ERROR: input file  does not exist."),  # a blank line
])
def test_a_failed_run_keeps_the_existing_output(merge_feature_files, tmp_path, bad, message):
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    old = feature_file(tmp_path / "pool.h5", 9, tag=5)
    (tmp_path / "notes.txt").write_text("not hdf5")
    (tmp_path / "fof").write_text(f"{a}\n{bad}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    one_error_line(r, message)
    assert rows(old).shape == (9, 20, 7)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.h5", "fof", "notes.txt", "pool.h5"]


@pytest.mark.parametrize("second, why", [
    (dict(F=4), "X_train has windows of shape and type (20, 4) int64, the pool's are (20, 7) int64"),
    (dict(dtype=np.float64), "X_train has windows of shape and type (20, 7) float64, the pool's are (20, 7) int64"),
    (dict(win=5), "X_train has windows of shape and type (5, 7) int64, the pool's are (20, 7) int64"),
    (dict(info=pickle.dumps(np.full((3, 20), "x", dtype=object))),
     "trainset_info of shape (3, 20) does not match the windows and slots (6, 20) of X_train"),
])
def test_an_input_that_does_not_fit_is_skipped(merge_feature_files, tmp_path, second, why):
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    b = feature_file(tmp_path / "b.h5", 6, tag=2, **second)
    c = feature_file(tmp_path / "c.h5", 5, tag=3)
    (tmp_path / "fof").write_text(f"{a}\n{b}\n{c}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[:3] == [f"INFO: Processing input file {a}", f"WARN: Skipping {b} due to {why}",
                                         f"INFO: Processing input file {c}"]
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        for part, n in (("train", 9), ("dev", 6), ("test", 4)):
            assert f[f"X_{part}"].shape == f[f"Y_{part}"].shape == (n, 20, 7) and f[f"X_{part}"].dtype == np.int64
            assert unpickle(f, f"{part}set_info").shape == (n, 20)
        assert sorted(set(f["X_train"][()].ravel())) == [1, 3]


class Gadget:
    """Pickles to a call that creates a file: what a crafted feature file could run."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


@pytest.mark.parametrize("nested", [False, True])
def test_pickled_ids_cannot_run_code_and_their_input_is_skipped(merge_feature_files, tmp_path, nested):
    marker = str(tmp_path / "ran")
    payload = np.array([[Gadget(marker)] * 20] * 4, dtype=object) if nested else Gadget(marker)
    a = feature_file(tmp_path / "a.h5", 4, tag=1, info=pickle.dumps(payload))
    b = feature_file(tmp_path / "b.h5", 5, tag=2)
    (tmp_path / "fof").write_text(f"{a}\n{b}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    skipped = [line for line in r.stdout.splitlines() if line.startswith(f"WARN: Skipping {a} ")]
    assert len(skipped) == 1 and "refusing to load " in skipped[0] and "from trainset_info of " + a in skipped[0]
    assert not (tmp_path / "ran").exists()
    assert rows(tmp_path / "pool.h5").tolist() == rows(b).tolist()


@pytest.mark.parametrize("chain", ["object array chain", "object arrays filled after nesting"])
def test_pickled_ids_nested_too_deep_are_refused(merge_feature_files, tmp_path, chain):
    # before: the arrays overflowed the C stack when freed, killing the program mid-merge
    a = feature_file(tmp_path / "a.h5", 4, tag=1, info=CHAINS[chain])
    b = feature_file(tmp_path / "b.h5", 5, tag=2)
    (tmp_path / "fof").write_text(f"{a}\n{b}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    skipped = [line for line in r.stdout.splitlines() if line.startswith(f"WARN: Skipping {a} ")]
    assert len(skipped) == 1 and "Refusing to load an object nested more than 1000 deep" in skipped[0], r.stdout
    assert rows(tmp_path / "pool.h5").tolist() == rows(b).tolist() and temporaries(tmp_path) == []


def test_ids_written_before_and_now_pool_together(ferrow_features, merge_feature_files, alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    assert ferrow_features("-i", fof, "-o", "new.h5", "-t", "1", "-win", "5", "-v", "v4", "-s").returncode == 0
    with h5py.File(tmp_path / "new.h5", "r") as f:
        n_train = f["X_train"].shape[0]
    old = tmp_path / "old.h5"
    with h5py.File(tmp_path / "new.h5", "r") as f, h5py.File(old, "w") as g:
        for key in f:  # the same file as a generator wrote it before: ids pickled (numbers and numpy texts)
            data = f[key][()]
            if key.endswith("_info"):
                ids = f[key].asstr()[()].astype(str)
                data = np.frombuffer(pickle.dumps(ids, protocol=2 if key == "devset_info" else 4), np.uint8)
            g.create_dataset(key, data=data)
    (tmp_path / "list").write_text("old.h5\nnew.h5\n")
    r = merge_feature_files("-i", "list", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        ids = unpickle(f, "trainset_info")
        assert ids.shape == (2 * n_train, 5) and ids[0].tolist() == ids[n_train].tolist() == ["a0", "a1", "a2", "a3", "a4"]
        assert unpickle(f, "devset_info").shape[0] == f["X_dev"].shape[0]


SECRET = b"secret-of-another-file;"


def hostile(path, how, tmp_path, n=6):
    """A feature file whose X_train (or trainset_info) reaches outside the file, or expands."""
    feature_file(path, n, tag=4, skip=("trainset_info",) if how.endswith(" id") else ("X_train",))
    shape, nbytes = (n, 20, 7), n * 20 * 7 * 8
    other = tmp_path / "other.bin"
    other.write_bytes((SECRET * (nbytes // len(SECRET) + 1))[:nbytes])
    other_h5 = tmp_path / "other.h5"
    with h5py.File(other_h5, "w") as g:
        g.create_dataset("X_train", data=np.frombuffer(other.read_bytes(), np.int64).reshape(shape))
    with h5py.File(path, "a") as f:
        if how == "external storage":
            f.create_dataset("X_train", shape=shape, dtype=np.int64, external=[(str(other), 0, nbytes)])
        elif how == "external link":
            f["X_train"] = h5py.ExternalLink(str(other_h5), "/X_train")
        elif how == "soft link":
            f["X_train"] = h5py.SoftLink("/Y_train")
        elif how == "virtual dataset":
            layout = h5py.VirtualLayout(shape=shape, dtype=np.int64)
            layout[:] = h5py.VirtualSource(str(other_h5), "X_train", shape=shape)
            f.create_virtual_dataset("X_train", layout)
        elif how == "a group":
            f.create_group("X_train")
        elif how == "unwritten chunks":  # 1 GB of fill value in a file of a few kB
            f.create_dataset("X_train", shape=(10**6, 20, 7), dtype=np.int64, chunks=(1, 20, 7))
        elif how == "compressed zeros":
            f.create_dataset("X_train", data=np.zeros((40000, 20, 7), np.int64), chunks=(2000, 20, 7),
                             compression="gzip", compression_opts=9)
        elif how == "long id":
            ids = np.full((n, 20), "x", dtype=object)
            ids[0, 0] = "y" * 2000
            f.create_dataset("trainset_info", data=ids, dtype=h5py.string_dtype())
        elif how == "unwritten id":  # 10**6 x 20 empty texts in a file of a few kB
            f.create_dataset("trainset_info", shape=(10**6, 20), dtype=h5py.string_dtype(), chunks=(1, 20))
    return str(path)


@pytest.mark.parametrize("how, why", [
    ("external storage", "X_train keeps its data in external files"),
    ("external link", "X_train is a link to another file"),
    ("soft link", "X_train is a link, not a dataset of the file"),
    ("virtual dataset", "X_train is a virtual dataset (its data lies in other files)"),
    ("a group", "X_train is not a dataset"),
    ("unwritten chunks", "its datasets holding more than 100 times the "),
    ("compressed zeros", "its datasets holding more than 100 times the "),
    ("long id", "trainset_info holding a text longer than 1024 bytes"),
    ("unwritten id", "its datasets holding more than 100 times the "),
])
@pytest.mark.parametrize("position", [0, 1])
def test_an_input_reaching_outside_itself_or_expanding_is_skipped(merge_feature_files, tmp_path, how, why, position):
    bad = hostile(tmp_path / "bad.h5", how, tmp_path)
    good = [feature_file(tmp_path / "a.h5", 4, tag=1), feature_file(tmp_path / "c.h5", 5, tag=3)]
    names = good[:position] + [bad] + good[position:]
    (tmp_path / "fof").write_text("\n".join(names) + "\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    assert f"WARN: Skipping {bad} due to {why}" in r.stdout, r.stdout
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        assert f["X_train"].shape == (9, 20, 7) and sorted(set(f["X_train"][()].ravel())) == [1, 3]
        assert unpickle(f, "trainset_info").shape == (9, 20) and f["X_train_descr"][()] == b"descr1"
        assert "partial" not in f
    assert SECRET not in (tmp_path / "pool.h5").read_bytes()
    assert os.path.getsize(tmp_path / "pool.h5") < 10**6


def test_a_compressed_input_within_the_bound_merges(merge_feature_files, tmp_path):
    rng = np.random.default_rng(0)
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    b = feature_file(tmp_path / "b.h5", 3, tag=2, skip=("X_train", "Y_train", "trainset_info"))
    X = rng.integers(0, 9, size=(3000, 20, 7))
    with h5py.File(b, "a") as f:
        for key in ("X_train", "Y_train"):
            f.create_dataset(key, data=X, chunks=(7, 20, 7), compression="gzip")
    (tmp_path / "fof").write_text(f"{a}\n{b}\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0 and "WARN: Skipping" not in r.stdout, r.stdout + r.stderr
    np.testing.assert_array_equal(rows(tmp_path / "pool.h5")[4:], X)


def corrupt_chunk(path, key):
    """Overwrites the first compressed chunk of `key` with bytes that do not inflate."""
    with h5py.File(path, "r") as f:
        info = f[key].id.get_chunk_info(0)
    with open(path, "r+b") as fh:
        fh.seek(info.byte_offset)
        fh.write(b"\xff" * info.size)


@pytest.mark.parametrize("position", [0, 1])
def test_a_corrupt_input_is_skipped_and_taken_back(merge_feature_files, tmp_path, position):
    bad = feature_file(tmp_path / "bad.h5", 6, tag=4, skip=("X_test",))
    with h5py.File(bad, "a") as f:  # X_test is copied after X_train, X_dev: they reach the pool first
        f.create_dataset("X_test", data=np.full((2, 20, 7), 4), compression="gzip", chunks=(1, 20, 7))
    corrupt_chunk(bad, "X_test")
    (tmp_path / "notes.txt").write_text("not hdf5")
    good = [feature_file(tmp_path / "a.h5", 4, tag=1), feature_file(tmp_path / "c.h5", 5, tag=3)]
    names = good[:position] + [bad, str(tmp_path / "notes.txt")] + good[position:]
    (tmp_path / "fof").write_text("\n".join(names) + "\n")
    r = merge_feature_files("-i", "fof", "-o", "pool.h5")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert any(line.startswith(f"WARN: Skipping {bad} due to an unreadable dataset (") for line in lines), lines
    assert any(line.startswith(f"WARN: Skipping {tmp_path / 'notes.txt'} due to an unreadable file (") for line in lines)
    with h5py.File(tmp_path / "pool.h5", "r") as f:
        for part, n in (("train", 9), ("dev", 6), ("test", 4)):
            assert f[f"X_{part}"].shape == f[f"Y_{part}"].shape == (n, 20, 7)
            assert sorted(set(f[f"X_{part}"][()].ravel())) == [1, 3]
            assert unpickle(f, f"{part}set_info").shape == (n, 20)
        assert f["X_train_descr"][()] == b"descr1" and f["trainset_simid"].shape == (4,)


def temporaries(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".") and p.name.endswith(".tmp"))


def test_a_killed_merge_leaves_a_temporary_that_a_later_run_sweeps(merge_feature_files, stopped_mid_write, tmp_path):
    import fcntl
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    (tmp_path / "fof").write_text(f"{a}\n")
    for _ in range(2):
        assert stopped_mid_write("merge", "SIGKILL", "-i", "fof", "-o", "pool.h5").returncode == -9
    left = temporaries(tmp_path)
    assert len(left) == 2 and all(n.startswith(".pool.h5.") for n in left) and not (tmp_path / "pool.h5").exists()
    # a fresh leftover may still be a live writer's: it stays; an old one nobody holds goes;
    # an old one that a process holds stays
    assert merge_feature_files("-i", "fof", "-o", "pool.h5").returncode == 0
    assert temporaries(tmp_path) == left
    old = time.time() - 3600
    for name in left:
        os.utime(tmp_path / name, (old, old))
    with open(tmp_path / left[0], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        assert merge_feature_files("-i", "fof", "-o", "pool.h5").returncode == 0
        assert temporaries(tmp_path) == left[:1]
    assert merge_feature_files("-i", "fof", "-o", "pool.h5").returncode == 0
    assert temporaries(tmp_path) == [] and rows(tmp_path / "pool.h5").shape == (4, 20, 7)


def test_an_interrupted_merge_leaves_nothing(stopped_mid_write, tmp_path):
    a = feature_file(tmp_path / "a.h5", 4, tag=1)
    old = feature_file(tmp_path / "pool.h5", 9, tag=5)
    (tmp_path / "fof").write_text(f"{a}\n")
    r = stopped_mid_write("merge", "SIGINT", "-i", "fof", "-o", "pool.h5")
    assert r.returncode != 0 and "KeyboardInterrupt" in r.stderr
    assert temporaries(tmp_path) == [] and rows(old).shape == (9, 20, 7)
