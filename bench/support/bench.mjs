// What every Node benchmark shares (bench.h is the same for the programs): "--quick" as the first
// argument selects a tiny workload, which shows that the benchmark still works but measures
// nothing, so its goals are not judged. The output starts with the benchmark's name; a goal prints
// as MET or MISSED. A benchmark exits non-zero only when it could not do its work (a missed goal
// is a result), and with SKIPPED_CODE when it cannot run on this machine (no Chromium).
//
// beginBench(name) -> { quick, args, pick(full, tiny), verdict(met) }
//   Prints the name (and, for a quick run, that it measures nothing). args: the arguments after
//   the script and "--quick"; pick: full for a measurement, tiny for the quick form; verdict:
//   "MET" or "MISSED", in the quick form that nothing is judged.
// skipBench(reason)
//   Prints "SKIPPED: <reason>" and ends the process with SKIPPED_CODE.
export const SKIPPED_CODE = 77;

export function beginBench(name) {
  const quick = process.argv[2] === '--quick';
  const args = process.argv.slice(quick ? 3 : 2);
  console.log(quick
    ? `${name} (quick run: a tiny workload to show that it works; its figures measure nothing and goals are not judged)`
    : name);
  return {
    quick,
    args,
    pick: (full, tiny) => (quick ? tiny : full),
    verdict: (met) => {
      if (quick) return 'not judged (quick run)';
      return met ? 'MET' : 'MISSED';
    },
  };
}

export function skipBench(reason) {
  console.log(`SKIPPED: ${reason}`);
  process.exit(SKIPPED_CODE);
}
