# The two commands of the README, each doing all set-up on a fresh machine:
#   make demo   install the package into .venv with pip and run the demo console script
#   make test   build modules and C++ tests (incremental), run the C++ tests and pytest
# Developer loop: `make build` rebuilds what changed into build/dev/site; then
#   PYTHONPATH=build/dev/site .venv/bin/python -m pytest tests/...

SHELL := /bin/bash
VENV  ?= .venv
PY    := $(VENV)/bin/python
BUILD ?= build/dev
SITE  := $(BUILD)/site
JOBS  ?= $(shell nproc)
export PATH := $(abspath $(VENV))/bin:$(PATH)

.PHONY: setup build test demo bench clean

# System packages: Eigen (dense linear algebra), GoogleTest, ccache (optional).
$(VENV)/.system:
	@need=""; for p in libeigen3-dev libgtest-dev ccache; do \
	  dpkg -s $$p >/dev/null 2>&1 || need="$$need $$p"; done; \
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

demo: $(VENV)/.ready
	$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation . \
	  -Cbuild-dir=build/wheel -Ccmake.build-type=Release
	$(VENV)/bin/velora-demo

# The peer libraries of the benchmarks are heavy: they go into their own venv.
BENCH_VENV ?= build/bench-venv
bench: build
	@test -x $(BENCH_VENV)/bin/python || python3 -m venv $(BENCH_VENV)
	@$(PY) -c "import tomllib; d = tomllib.load(open('pyproject.toml', 'rb')); \
	  print('\n'.join(d['project']['dependencies'] + d['project']['optional-dependencies']['torch'] \
	  + d['project']['optional-dependencies']['bench']))" \
	  > $(BENCH_VENV)/requirements.txt
	$(BENCH_VENV)/bin/pip install -q --disable-pip-version-check -r $(BENCH_VENV)/requirements.txt
	@for f in bench/*.py; do echo "== $$f"; PYTHONPATH=$(abspath $(SITE)) $(BENCH_VENV)/bin/python $$f || exit 1; done

clean:
	rm -rf build
