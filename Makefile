# The two commands of the README, each doing all set-up on a fresh machine:
#   make demo   install the package into .venv with pip and run the demo console script
#   make test   build modules and C++ tests (incremental), run the C++ tests and pytest
#   make sanitize  the same under AddressSanitizer + UBSan (own build dir), a kernel-facing pytest subset
# Developer loop: `make build` rebuilds what changed into build/dev/site; then
#   PYTHONPATH=build/dev/site .venv/bin/python -m pytest tests/...

SHELL := /bin/bash
VENV  ?= .venv
PY    := $(VENV)/bin/python
BUILD ?= build/dev
SITE  := $(BUILD)/site
JOBS  ?= $(shell nproc)
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: setup build test sanitize demo bench fuzz fuzz-loaders fuzz-feature-files where clean

# System packages: Eigen (dense linear algebra), GoogleTest, ccache (optional), and a Java 17
# runtime when no java is on PATH (the demo's automatic regressor and the Spark tests run pyspark).
$(VENV)/.system:
	@need=""; for p in libeigen3-dev libgtest-dev ccache; do \
	  dpkg -s $$p >/dev/null 2>&1 || need="$$need $$p"; done; \
	command -v java >/dev/null 2>&1 || need="$$need openjdk-17-jre-headless"; \
	if [ -n "$$need" ]; then \
	  echo "installing system packages:$$need"; \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$need) >/dev/null \
	    || { echo "could not install$$need (run as root or install them yourself)"; exit 1; }; \
	fi
	@mkdir -p $(VENV) && touch $@

# Python packages: the runtime and build requirements and every extra of pyproject.toml but the
# benchmark peers (tests run against the real heavy dependencies too).
$(VENV)/.ready: pyproject.toml $(VENV)/.system
	@test -x $(PY) || python3 -m venv $(VENV)
	@$(PY) -c "import tomllib; d = tomllib.load(open('pyproject.toml', 'rb')); \
	  extras = d['project']['optional-dependencies']; \
	  print('\n'.join(d['project']['dependencies'] + [r for k, v in extras.items() if k != 'bench' for r in v] \
	  + d['build-system']['requires'] + ['cmake>=3.24', 'ninja']))" \
	  > $(VENV)/requirements.txt
	$(PY) -m pip install -q --disable-pip-version-check -r $(VENV)/requirements.txt
	@touch $@

setup: $(VENV)/.ready

$(BUILD)/build.ninja: | $(VENV)/.ready
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_CPP_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

build: $(VENV)/.ready $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@rm -rf $(SITE) && cmake --install $(BUILD) --prefix $(SITE) >/dev/null

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cd $(BUILD) && PYTHONPATH=$(abspath $(SITE)) $(abspath $(PY)) -m pytest $(abspath tests) -q \
	  -p no:cacheprovider $(PYTEST_ARGS)

# Sanitizer run: modules, kernels and C++ tests built with ASan + UBSan into their own
# build directory (ccache shares objects between runs), the C++ tests, then the pytest
# subset below with the sanitizer runtimes preloaded into the (uninstrumented) interpreter.
# Any report stops the run with a failure. Tests marked `heavy` (a JVM, a cluster, a server,
# long torch training: see tests/conftest.py) are left out. SANITIZE_TESTS=tests runs all.
SAN_BUILD ?= build/sanitize
SAN_SITE  := $(SAN_BUILD)/site
SANITIZE_TESTS ?= tests/test_kernel_inputs.py tests/test_support.py tests/support \
  tests/qarn/transformers tests/qarn/estimators/time_series tests/qarn/imputers tests/deps/qivo/test_forecasters.py \
  tests/deps/test_qivo.py tests/deps/qarn/anomaly_detection tests/deps/qarn/imputation \
  tests/deps/qarn/utils/test_qarn_tabulate.py tests/deps/qarn/utils/test_root_cause_kpi.py \
  tests/deps/qarn/failure_prediction tests/deps/qarn/feature_engineering/timeseries/test_rolling_window_feature_extraction.py \
  tests/deps/qarn/classification/test_smart_classification.py tests/deps/qarn/data_sampling \
  tests/deps/qarn/test_model_selection.py tests/deps/qarn/time_series/test_pipeline.py \
  tests/deps/qarn/time_series/pipeline/test__pred_ad.py tests/deps/qarn/time_series/pipeline/test__classifier.py \
  tests/deps/qarn/pipeline/test_anomaly_pipeline.py tests/deps/qarn/pipeline/test_failure_pattern_analysis.py \
  tests/deps/qarn/time_series/pipeline/test__window_ad.py tests/deps/qarn/time_series/utils \
  tests/deps/qivo/ml tests/sklearn $(PELMORA_ENGINE_TESTS) tests/pelmora/test_pelmora_interpolator.py tests/utils
# the forecaster end to end on the engine (the rest of its file tests the Python side)
PELMORA_ENGINE_TESTS = $(addprefix tests/pelmora/test_pelmora_forecasters.py::,test_holt_winters_additive_forecast \
  test_other_algorithms_fit_and_forecast test_pickle_restores_in_a_fresh_process test_sliding_prediction_over_200_rows \
  test_refit_moves_models_forward test_exogenous_model_with_supporting_features test_training_equals_feeding_row_by_row \
  test_short_series_fail_in_fit_naming_the_minimum test_eight_rows_are_enough \
  test_holt_winters_without_season_is_holts_trend test_the_callers_season_is_used \
  test_a_season_found_in_the_data_is_not_taken_for_the_callers test_rows_of_another_width_are_refused \
  test_far_horizons_are_refused_and_long_ones_cost_linear_time test_ctrl_c_stops_a_long_forecast \
  test_every_published_name_builds_and_trains_an_engine_model)
SAN_RUNTIMES = $(shell $${CXX:-c++} -print-file-name=libasan.so) $(shell $${CXX:-c++} -print-file-name=libubsan.so)
SAN_ENV = ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(SAN_BUILD)/build.ninja: | $(VENV)/.ready
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELORA_SANITIZE=ON \
	  -DVELORA_BUILD_CPP_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null

sanitize: $(VENV)/.ready $(SAN_BUILD)/build.ninja
	@# with -g ccache would key objects on the build directory too; the reports need only the
	@# relative source paths, so objects are shared between clones and build directories
	CCACHE_NOHASHDIR=1 cmake --build $(SAN_BUILD) -j $(JOBS)
	@rm -rf $(SAN_SITE) && cmake --install $(SAN_BUILD) --prefix $(SAN_SITE) >/dev/null
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	@# --capture=sys: a report is written to file descriptor 2 just before the process stops,
	@# which pytest's default capture would swallow
	cd $(SAN_BUILD) && $(SAN_ENV) LD_PRELOAD="$(SAN_RUNTIMES)" PYTHONPATH=$(abspath $(SAN_SITE)) \
	  $(abspath $(PY)) -m pytest $(addprefix $(abspath .)/,$(SANITIZE_TESTS)) -q -p no:cacheprovider \
	  --capture=sys -m "not heavy" $(PYTEST_ARGS)

demo: $(VENV)/.ready
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation . \
	  -Cbuild-dir=build/wheel -Ccmake.build-type=Release
	$(VENV)/bin/velora-demo

# Hostile-input fuzzing of every compiled module, each in an interpreter of its own (slow, on
# demand; not in CI nor in `make test`). FUZZ_ARGS="-k window_ad -j 2" narrows it.
fuzz: build
	PYTHONPATH=$(abspath $(SITE)) $(PY) tests/fuzz/fuzz_modules.py $(FUZZ_ARGS)

# Random pickle opcode streams over the globals each restricted unpickler admits, each case in a
# process of its own under a memory cap and a time limit (on demand; `make test` runs a short
# round). FUZZ_ARGS="-n 5000 -j 4 -k 'saved model'" sizes it.
fuzz-loaders: build
	PYTHONPATH=$(abspath $(SITE)) $(PY) tests/fuzz/fuzz_loaders.py $(FUZZ_ARGS)

# Random HDF5 layouts for merge-feature-files, each case in its own interpreter under a memory
# cap and a time limit (on demand). FUZZ_FEATURE_ARGS="-n 400 -j 4 --seed 7" sets the run.
fuzz-feature-files: build
	PYTHONPATH=$(abspath $(SITE)) $(PY) tests/fuzz/fuzz_feature_files.py $(FUZZ_FEATURE_ARGS)

# The peer libraries of the benchmarks are heavy: they go into their own venv.
BENCH_VENV ?= build/bench-venv
bench: build
	@test -x $(BENCH_VENV)/bin/python || python3 -m venv $(BENCH_VENV)
	@$(PY) -c "import tomllib; d = tomllib.load(open('pyproject.toml', 'rb')); \
	  print('\n'.join(d['project']['dependencies'] + d['project']['optional-dependencies']['torch'] \
	  + d['project']['optional-dependencies']['bench']))" \
	  > $(BENCH_VENV)/requirements.txt
	$(BENCH_VENV)/bin/pip install -q --disable-pip-version-check -r $(BENCH_VENV)/requirements.txt
	@for f in bench/[!_]*.py; do echo "== $$f"; PYTHONPATH=$(abspath $(SITE)) $(BENCH_VENV)/bin/python $$f || exit 1; done

# Where a module comes from: its source (or table row), kernels and tests, by the build's rules.
where:
	@python3 tests/layout/modules.py $(M)

clean:
	rm -rf build
