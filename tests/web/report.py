"""What the browser tests share: the record of the checks that failed and of
axe-core's results, and the report that ends each test."""

failures = []
axe_results = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def finish(test, lines):
    """Prints axe-core's result in each state checked, then `lines`, then
    the verdict that CI looks for; returns the test's exit status."""
    for state, version, count in filter(None, axe_results):
        print(f"axe-core {version}, {state}: {count} violations")
    for line in lines:
        print(line)
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print(f"{test} test passed")
    return 0
