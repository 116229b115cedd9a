# Set-up, build, tests, demo and benchmarks. Every target installs what is
# missing first and is quick when nothing changed.

PYTHON ?= python3
VENV   := .venv
VPY    := $(abspath $(VENV))/bin/python
BUILD  ?= build
JOBS   ?= $(shell nproc)
APT_PACKAGES := cmake ninja-build g++ ccache pkg-config python3-dev python3-venv libtbb-dev \
                libblis-serial-dev libmimalloc-dev libgtest-dev libfmt-dev
ARGS ?=

.PHONY: all deps venv configure build module test test-cpp test-python test-sanitize demo bench-direct bench-indefinite bench-krylov bench-memory-plans bench-peers bench-sweep bench-exit bench-first-solve bench-call-overhead bench-refusal-cost bench-krylov-rounding wheel clean

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

$(VENV)/.ready: requirements-dev.txt
	@test -x $(VPY) || $(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.ready

$(BUILD)/build.ninja: | deps venv
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VPY)

configure: $(BUILD)/build.ninja

# After a build, a .pth file puts the package on the environment's path, so
# `.venv/bin/python -c 'import tovik'` works without PYTHONPATH (which, when set,
# still comes first). A .venv that is a link to another checkout's environment
# belongs to that checkout and is left alone.
define package_on_path
	@if [ ! -L $(VENV) ]; then \
	  pth="$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/tovik-build.pth"; \
	  want="$(abspath $(BUILD))/python"; \
	  [ "$$(cat "$$pth" 2>/dev/null)" = "$$want" ] || echo "$$want" > "$$pth"; \
	fi
endef

build: deps venv configure
	cmake --build $(BUILD) -j $(JOBS)
	$(package_on_path)

# The extension module and the package files alone, without the C++ tests and
# benchmarks: all the demo runs.
module: deps venv configure
	cmake --build $(BUILD) -j $(JOBS) --target _tovik tovik_python_files
	$(package_on_path)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) -m pytest -q tests/python

test: test-cpp test-python

# The C++ tests under AddressSanitizer and UBSan, library buffers taken from
# the system allocator so the checker sees them (not part of CI: slow).
test-sanitize: deps
	cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVIK_SANITIZE=ON \
	  -DTOVIK_BUILD_PYTHON=OFF -DTOVIK_BUILD_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# The main job through the public package (never the test-only module): the
# direct solvers on real-sized problems, then the Krylov methods where present.
demo: module
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/demo.py $(ARGS)
	@if [ -f bench/demo_krylov.py ]; then \
	  PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/demo_krylov.py; \
	fi

wheel: deps venv
	$(VPY) -m pip wheel --no-deps -w dist .

# The direct solvers through the Python surface, SciPy's splu beside them
# (the C++ driver of the same name runs as build/bench/bench_direct).
# The direct solvers from Python, beside SciPy's splu (bench-direct-cpp: the C++ handles alone).
bench-direct: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/direct.py $(ARGS)

# Indefinite and saddle-point families on every route, the componentwise
# backward error beside splu's.
bench-indefinite: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/indefinite.py $(ARGS)

# Memory plans on every path beside the heap and resident peaks of the
# factorizations they plan (the heap probe preloaded), CSV.
bench-memory-plans: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/memory_plans.py $(ARGS)

# About 3,100 hostile systems (growth, saddle points, scaled, subnormal and
# near-overflow data, indefinite grids, refactor sequences, hostile
# right-hand sides as first and later calls, benign first right-hand sides,
# pivot floors, right-hand sides at the ends of the range) on every route
# and call: each
# solution keeps the promise of its call (the sparse or the normwise backward
# error within the bound) or the call raises a clear error, CSV and a
# summary; e.g. make bench-sweep ARGS="--quick --workers 3".
bench-sweep: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/sweep.py $(ARGS)

# Interpreter exit while daemon threads factor and solve, each run a child
# process: counts of clean exits, aborts and hangs per mode (CSV); e.g.
# make bench-exit ARGS="--runs 200 --modes plain,sink".
bench-exit: module
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/exit_stress.py $(ARGS)

# Checked solves that refuse or fall back: time and refinement steps, and
# how soon an interrupt is heard (CSV); e.g. make bench-refusal-cost ARGS="--scale 0.5".
bench-refusal-cost: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/refusal_cost.py $(ARGS)

# Krylov runs near the rounding level (long rows, single-precision
# preconditioners): converged claims checked against an exact residual.
bench-krylov-rounding: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/krylov_rounding.py $(ARGS)

# One-shot solves beside the peers (PARDISO, MUMPS, CHOLMOD, UMFPACK, KLU,
# SciPy's splu), installed from PyPI into a venv of their own so the test
# environment stays clean; a peer that does not install is left out.
# make bench-peers ARGS="--scale 0.25 --threads 8 --rounds 1"
BENCH_VENV := .venv-bench
BPY := $(abspath $(BENCH_VENV))/bin/python
$(BENCH_VENV)/.ready:
	@test -x $(BPY) || $(PYTHON) -m venv $(BENCH_VENV)
	$(BPY) -m pip install -q --disable-pip-version-check numpy scipy
	@if ! dpkg-query -W -f='$${Status}' libmumps-seq-dev 2>/dev/null | grep -q "ok installed"; then \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq libmumps-seq-dev >/dev/null 2>&1 || true; \
	fi
	@for p in pypardiso cvxopt PyKLU python-mumps; do \
	  $(BPY) -m pip install -q --disable-pip-version-check $$p >/dev/null 2>&1 || \
	    echo "bench-peers: $$p could not be installed, left out"; \
	done
	@touch $@

bench-peers: build $(BENCH_VENV)/.ready
	PYTHONPATH=$(abspath $(BUILD))/python $(BPY) bench/peers.py $(ARGS)

# The first call of fresh handles against the next one, this build beside
# others given as PYTHONPATH folders and interleaved with it (the C++ driver
# of the same name runs as build/bench/bench_first_solve), CSV; e.g.
# make bench-first-solve ARGS="--build old=../old/build/python --threads 1,8"
bench-first-solve: build
	$(VPY) bench/first_solve.py --build new=$(abspath $(BUILD))/python $(ARGS)

# The cost of small calls through the Python surface (n = 100), this build
# beside others given as PYTHONPATH folders and interleaved with it, CSV; e.g.
# make bench-call-overhead ARGS="--build old=../old/build/python --core-list 6"
bench-call-overhead: module
	$(VPY) bench/call_overhead.py --build new=$(abspath $(BUILD))/python $(ARGS)

# The Krylov solvers from Python (bench-krylov-cpp: block and recycled GMRES in C++).
bench-krylov: build
	PYTHONPATH=$(abspath $(BUILD))/python $(VPY) bench/krylov.py $(ARGS)

# bench-NAME runs build/bench/bench_NAME (dashes as underscores), e.g.
# make bench-solve-kernels ARGS="40 f64"
bench-%: build
	$(BUILD)/bench/bench_$(subst -,_,$*) $(ARGS)

clean:
	rm -rf $(BUILD) dist
