"""S3 remote against boto3's own managed transfers, on moto's S3 server on 127.0.0.1.

One 256 MiB file and 200 files of 64 KiB go up and down through S3Remote (progress bar, log line
and lock per report; one size request per download) and, side by side on the same server and the
same client, through boto3's upload_file / download_file without a callback. Each transfer is
timed best of `--repeat` runs, alternating who goes first; the downloaded bytes of both sides are
compared with the source. Prints throughput, the ratio (S3Remote / boto3, higher is better) and
the peak resident memory of this process.

Run:  PYTHONPATH=build/dev/site python bench/s3.py [--big-mib 256] [--small 200] [--repeat 2]
"""
import argparse
import contextlib
import hashlib
import os
import resource
import shutil
import socket
import sys
import tempfile
import time

import boto3

from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def quiet_stderr():
    """Progress bars still draw (their cost counts) but not onto the terminal."""
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
        try:
            yield
        finally:
            sys.stderr.flush()
            os.dup2(saved, 2)
            os.close(saved)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def best_of(repeat, fns):
    """Best time of each function over `repeat` rounds, alternating the order every round."""
    best = [float("inf")] * len(fns)
    for r in range(repeat):
        order = range(len(fns)) if r % 2 == 0 else reversed(range(len(fns)))
        for i in order:
            t0 = time.perf_counter()
            fns[i]()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--big-mib", type=int, default=256)
    parser.add_argument("--small", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    for key in [k for k in os.environ if k.startswith("AWS_")]:
        del os.environ[key]
    work = tempfile.mkdtemp(prefix="s3-bench-")
    os.environ.update(AWS_CONFIG_FILE=os.path.join(work, "none"), AWS_SHARED_CREDENTIALS_FILE=os.path.join(work, "none"),
                      AWS_DEFAULT_REGION="us-east-1", AWS_EC2_METADATA_DISABLED="true")
    from moto.server import ThreadedMotoServer
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    endpoint = f"http://127.0.0.1:{port}"
    try:
        remote = S3Remote("bench", "AKIABENCH", "bench-secret", endpoint)
        remote.client.create_bucket(Bucket="bench")
        client = remote.client  # boto3's own transfers on the very same client
        big = os.path.join(work, "big.bin")
        with open(big, "wb") as f:
            for _ in range(args.big_mib):
                f.write(os.urandom(1 << 20))
        small_dir = os.path.join(work, "small")
        os.makedirs(small_dir)
        smalls = []
        for i in range(args.small):
            path = os.path.join(small_dir, f"f{i:03d}.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(64 << 10))
            smalls.append(path)
        out = os.path.join(work, "out")
        os.makedirs(out)

        rows = []
        with quiet_stderr():
            up = best_of(args.repeat, [lambda: remote.upload(big, "ours/big.bin"),
                                       lambda: client.upload_file(big, "bench", "peer/big.bin")])
            down = best_of(args.repeat, [lambda: remote.download("ours/big.bin", os.path.join(out, "big.ours")),
                                         lambda: client.download_file("bench", "peer/big.bin", os.path.join(out, "big.peer"))])
            rows.append((f"1 x {args.big_mib} MiB upload", args.big_mib << 20, up))
            rows.append((f"1 x {args.big_mib} MiB download", args.big_mib << 20, down))
            up = best_of(args.repeat, [lambda: [remote.upload(p, f"ours/s/{os.path.basename(p)}") for p in smalls],
                                       lambda: [client.upload_file(p, "bench", f"peer/s/{os.path.basename(p)}") for p in smalls]])
            down = best_of(args.repeat, [
                lambda: [remote.download(f"ours/s/{os.path.basename(p)}", os.path.join(out, os.path.basename(p) + ".ours"))
                         for p in smalls],
                lambda: [client.download_file("bench", f"peer/s/{os.path.basename(p)}",
                                              os.path.join(out, os.path.basename(p) + ".peer")) for p in smalls]])
            rows.append((f"{args.small} x 64 KiB upload", args.small * (64 << 10), up))
            rows.append((f"{args.small} x 64 KiB download", args.small * (64 << 10), down))

        source = digest(big)
        agree = digest(os.path.join(out, "big.ours")) == source == digest(os.path.join(out, "big.peer"))
        agree = agree and all(digest(os.path.join(out, os.path.basename(p) + ".ours")) == digest(p) ==
                              digest(os.path.join(out, os.path.basename(p) + ".peer")) for p in smalls)
        assert agree
        print(f"moto S3 server on {endpoint}; downloaded bytes equal the source on both sides: {agree}")
        print(f"{'transfer':<26}{'S3Remote MiB/s':>16}{'boto3 MiB/s':>14}{'ratio':>8}")
        for name, size, (ours, peer) in rows:
            print(f"{name:<26}{size / ours / 2**20:>16.1f}{size / peer / 2**20:>14.1f}{peer / ours:>8.2f}")
        print(f"peak resident memory of this process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB"
              " (the moto server runs in it)")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
