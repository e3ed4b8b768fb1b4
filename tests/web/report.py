"""What the browser tests share: the record of the checks that failed and of
axe-core's results, the report that ends each test, and the watch on the
table's first paint."""
import json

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


def table_shown_watch(rows):
    """A script that makes window.tableShown a promise of the time from the
    next change event to the frame that first paints 512 of `rows`."""
    return """
        window.tableShown = new Promise((resolve) => {
          document.addEventListener('change', () => {
            const added = performance.now();
            const look = () => {
              if (document.querySelectorAll(%s).length !== 512) return;
              watch.disconnect();
              requestAnimationFrame(() => resolve(performance.now() - added));
            };
            const watch = new MutationObserver(look);
            watch.observe(document.body, {childList: true, subtree: true});
            look();
          }, {capture: true, once: true});
        });""" % json.dumps(rows)
