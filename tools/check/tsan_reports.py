"""tools/check/tsan_reports.py LOG_PREFIX: reads the logs that ThreadSanitizer wrote with
log_path=LOG_PREFIX (one file LOG_PREFIX.PID per process) and fails if any report has a frame in
the module's code: its library, or a source file of src/. Reports that lie wholly in the
interpreter or other libraries are counted and their summary lines shown, not failed on.
"""

import re
import sys
from pathlib import Path

REPORT_START = re.compile(r"^WARNING: ThreadSanitizer: ", re.MULTILINE)
IN_MODULE = re.compile(r"\(quorvanix\.[^)]*\.so\+0x|\bsrc/[a-z_]+/[a-z_]+\.(?:cpp|hpp):")


def reports(log):
    text = log.read_text(errors="replace")
    starts = [match.start() for match in REPORT_START.finditer(text)]
    return [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)], strict=True)]


def main():
    prefix = Path(sys.argv[1])
    logs = sorted(prefix.parent.glob(prefix.name + ".*"))
    found = [report for log in logs for report in reports(log)]
    ours = [report for report in found if IN_MODULE.search(report)]
    for report in ours:
        print(report, file=sys.stderr)
    for report in found:
        if report not in ours:
            summary = next((line for line in report.splitlines() if line.startswith("SUMMARY")), "")
            print(f"outside the module: {summary}")
    print(
        f"ThreadSanitizer: {len(found)} reports in {len(logs)} logs, "
        f"{len(ours)} with a frame in the module's code"
    )
    sys.exit(1 if ours else 0)


if __name__ == "__main__":
    main()
