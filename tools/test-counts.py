#!/usr/bin/env python3
"""Counts one test step's results, test by test, from CTest's log and the
reports of the batch processes (see OLVEX_TEST_BATCHED in
cmake/OlvexTesting.cmake): a CTest test named <program>.batchNN ran many
GoogleTest tests and wrote each one's result to
<build>/test-results/<program>.batchNN.xml.

    test-counts.py BUILD_DIR CTEST_LOG

prints one line "PASSED SKIPPED FAILED", then a line "skipped NAME" or
"failed NAME" for each such test, then "slow SECONDS NAME" for the ten
slowest tests. A batch that failed without a failing test in its report
(it crashed, hung, leaked at exit or wrote no report) counts as one failed
test under its own name, with CTest's verdict.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

# A name may go on with a parameter's comment ("Suite/Test.Name/0  # GetParam()
# = 1"): it ends where CTest's run of dots begins.
RESULT = re.compile(r'^\s*\d+/\d+ Test\s+#\d+: (.+?) \.+\s*(.*?)\s+([0-9.]+) sec$')
BATCH = re.compile(r'\.batch\d+$')


def read_log(path):
    """(name, verdict, seconds) of every test CTest finished, in order."""
    results = []
    with open(path, errors='replace') as f:
        for line in f:
            m = RESULT.match(line.rstrip('\n'))
            if m:
                results.append((m.group(1).split()[0], m.group(2).strip(), float(m.group(3))))
    return results


def read_report(path):
    """(name, outcome, seconds) of every test a batch's report lists, or None
    when the report is missing or cut short."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return None
    cases = []
    for case in root.iter('testcase'):
        name = case.get('classname', '') + '.' + case.get('name', '')
        if case.find('failure') is not None:
            outcome = 'failed'
        elif case.get('result') == 'skipped' or case.find('skipped') is not None:
            outcome = 'skipped'
        else:
            outcome = 'passed'
        cases.append((name, outcome, float(case.get('time', '0') or 0)))
    return cases


def main():
    build, log = sys.argv[1], sys.argv[2]
    passed, skipped, failed, times = 0, [], [], []
    for name, verdict, seconds in read_log(log):
        ok = verdict == 'Passed'
        if not BATCH.search(name):
            if ok:
                passed += 1
            elif 'Skipped' in verdict:
                skipped.append(name)
            else:
                failed.append(name)
            times.append((seconds, name))
            continue
        cases = read_report(os.path.join(build, 'test-results', name + '.xml'))
        failing = 0
        for case, outcome, case_seconds in cases or []:
            times.append((case_seconds, case))
            if outcome == 'passed':
                passed += 1
            elif outcome == 'skipped':
                skipped.append(case)
            else:
                failed.append(case)
                failing += 1
        if not ok and failing == 0:
            failed.append(f'{name} ({verdict.lstrip("*")}, no failing test in its report)')
        elif ok and cases is None:
            failed.append(f'{name} (passed but wrote no report)')

    print(passed, len(skipped), len(failed))
    for name in skipped:
        print('skipped', name)
    for name in failed:
        print('failed', name)
    for seconds, name in sorted(times, reverse=True)[:10]:
        print(f'slow {seconds:.1f} {name}')


if __name__ == '__main__':
    main()
