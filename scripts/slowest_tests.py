#!/usr/bin/env python3
"""Prints the ten slowest test cases of a JUnit XML report (CTest's --output-junit, vitest's junit
reporter), headed by the runner's name: scripts/test.sh calls it at its end for each runner.
  python3 scripts/slowest_tests.py NAME REPORT.xml"""
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    name, report = sys.argv[1], sys.argv[2]
    try:
        root = ET.parse(report).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"{name}: no timings ({e})")
        return 0
    cases = []
    for case in root.iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            continue
        label = case.get("name", "?")
        owner = case.get("classname")
        if owner and owner not in label and owner != name:
            label = f"{owner} > {label}"
        cases.append((seconds, label))
    cases.sort(reverse=True)
    print(f"{name}: the ten slowest tests")
    for seconds, label in cases[:10]:
        print(f"  {seconds:7.1f} s  {label}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
