# The README's two commands are `make demo` and `make test`; both start from a
# fresh machine with R, g++ and the package registries.
R ?= R
RSCRIPT ?= Rscript

.PHONY: demo test deps install check check-clang test-scalar memcheck sanitize fuzz bench clean

deps:
	bash tools/install-deps.sh

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch . > .install.log 2>&1 || (cat .install.log; exit 1)

demo: install
	$(RSCRIPT) inst/examples/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	bash tools/check.sh

# The same check with the package compiled by clang++ (installed if missing).
check-clang: deps
	bash tools/check-clang.sh

# The suite against the scalar loops that compilers without vector extensions get.
test-scalar: deps
	bash tools/test-scalar.sh

memcheck: install
	bash tools/memcheck.sh

sanitize: deps
	bash tools/sanitize.sh

fuzz:
	bash tools/fuzz.sh

bench: install
	bash tools/bench.sh

clean:
	rm -f src/*.o src/*.so src/vendor/nanoarrow/*.o .install.log
	rm -rf mirrowfen.Rcheck mirrowfen_*.tar.gz
