"""What the window checkers share: the journey's "[e2e] probe {...}" line and a list of failed expectations."""
import json
import sys


def read_report(err_path):
    """The JSON the probe wrote on its "[e2e] probe " line; ends the check when the page never reported."""
    line = next((l for l in open(err_path, encoding="utf-8") if l.startswith("[e2e] probe ")), None)
    if line is None:
        sys.exit("the page never reported back")
    return json.loads(line[len("[e2e] probe "):])


class Expectations:
    def __init__(self):
        self.failed = []

    def __call__(self, what, ok, saw):
        if not ok:
            self.failed.append(f"{what}: saw {saw!r}")

    def finish(self, passed):
        if self.failed:
            sys.exit("\n".join(self.failed))
        print(passed)
