# SPDX-License-Identifier: GPL-3.0-or-later
"""Which files a run takes: the names on the command line and in
--files-from, folders walked with --recursive, outputs that exist passed over
with --skip-existing, this run's share with --shard; and --dry-run's listing
of it all, made without starting GIMP."""
import dataclasses
import os
from typing import List, Optional, Sequence, Tuple

from . import tree
from .plan import Options, Plan, plan, shown
from .shards import shard_of

ENGINE_NAMES = {"gegl": "GEGL", "gimp": "GIMP"}


@dataclasses.dataclass
class Scope:
    plan: Plan
    ignored: List[tree.Ignored]
    left_out: List[str] = dataclasses.field(default_factory=list)   # the output folder


def gather(names: Sequence[str], files_from: Optional[str], nul: bool, recursive: bool,
           follow_links: bool, options: Options) -> Scope:
    """Raises OSError when the --files-from file can't be read."""
    names = list(names)
    if files_from is not None:
        names += tree.files_from(files_from, nul)
    expanded = tree.expand(names, recursive=recursive, follow_links=follow_links,
                           output=options.output)
    relative = {e.name: e.relative for e in expanded.entries}
    planned = plan([e.name for e in expanded.entries], options, relative)
    ignored = expanded.ignored
    if options.shard:
        # Every shard walks the same tree; each lists only its own share.
        ignored = [i for i in ignored if in_own_shard(i.name, options.shard)]
    return Scope(planned, ignored, expanded.left_out)


def in_own_shard(name: str, shard: Tuple[int, int]) -> bool:
    return shard_of(os.path.abspath(name), shard[1]) == shard[0]


def dry_run(scope: Scope, jobs: int, why_jobs: str, out) -> int:
    """One line a file: what a run would do with it and why, then the count."""
    planned = scope.plan
    for job in planned.jobs:
        print("convert %s -> %s (%s)" % (shown(job.name), shown(job.target),
                                         ENGINE_NAMES[job.engine]), file=out)
    for job in planned.skipped:
        print("skip %s: its output %s exists" % (shown(job.name), shown(job.target)), file=out)
    for repeat in planned.repeats:
        print("skip %s: the same file as %s, converted once" % (
            shown(repeat.name), shown(repeat.first)), file=out)
    for refusal in planned.refusals:
        print("refuse %s: %s" % (shown(refusal.name), refusal.reason), file=out)
    for ignored in scope.ignored:
        print("ignore %s: %s" % (shown(ignored.name), ignored.reason), file=out)
    for folder in scope.left_out:
        print("leave out %s: it is the output folder, not walked" % shown(folder), file=out)
    by_gegl = sum(job.engine == "gegl" for job in planned.jobs)
    print("%d to convert (%d by GEGL, %d by GIMP), %d to skip, %d refused, %d ignored; "
          "%d worker%s (%s)" % (
              len(planned.jobs), by_gegl, len(planned.jobs) - by_gegl,
              len(planned.skipped) + len(planned.repeats),
              len(planned.refusals), len(scope.ignored), jobs, "" if jobs == 1 else "s",
              why_jobs), file=out, flush=True)
    return 1 if planned.refusals else 0
