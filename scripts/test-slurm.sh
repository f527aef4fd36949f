#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# lumitone-batch on a real single-node Slurm cluster: munged, slurmctld and
# slurmd started by this script with their key, configuration and state in a
# temporary folder (nothing in /etc is used or changed) and stopped by their
# PIDs at the end, also on a failure. A job array of 4 tasks
# (tests/cluster/job.sh: --recursive --skip-existing --shard auto --report)
# converts a tree of 204 small PPMs; then every output must be there once
# with the reference model's pixels and the 4 reports must merge to one line
# per input. Then, into a new folder, an array of tasks of 1 CPU: task 1 is
# requeued (scontrol requeue) and task 2 cancelled (scancel) in the middle of
# their files, and task 2 is rerun alone as docs/batch.md says (sbatch
# --array=2 ... 2/4) while the others still run; every input must convert
# exactly once over all the reports, and the stopped runs' reports must keep
# their lines. Beside them: the obvious rerun (sbatch --array=2 with --shard
# auto) must be refused, and a task of 1 CPU must plan one GIMP on a node
# that does not confine tasks. The daemons' ports are free ones found from
# LUMITONE_SLURM_PORT (or from one this process's number picks), their state
# and munge's socket in the temporary folder, so that runs side by side (CI,
# a developer, another clone) do not meet.
# Needs root (the daemons run as root) and slurm-wlm and munge
# (scripts/packages-test.txt). Every wait is bounded and says what did not
# answer.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-slurm}

for program in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo; do
    command -v "$program" >/dev/null ||
        { echo "test-slurm: $program is missing; run scripts/setup.sh test" >&2; exit 1; }
done
((EUID == 0)) || { echo "test-slurm: needs root (the Slurm daemons run as root)" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMITONE_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target lumitone-batch reference-model -j "$(nproc)" >/dev/null
export LUMITONE_BATCH=$build/batch/lumitone-batch
export LUMITONE_REFERENCE_MODEL=$build/tests/support/reference-model
export PYTHONPATH=$root/tests/support:$root/batch:$root/session PYTHONDONTWRITEBYTECODE=1
cluster() { python3 "$root/tests/cluster/cluster.py" "$@"; }

tmp=$(mktemp -d /tmp/lumitone-slurm-XXXXXX)
chmod 755 "$tmp"
pids=()
stop() {
    local status=$?
    # Jobs left running are cancelled, and have ended, before the daemons
    # go: a task outlives slurmd, and would write on into the folder.
    if [[ -n ${SLURM_CONF:-} ]]; then
        timeout 10 scancel --quiet --full --user root 2>/dev/null || true
        local queued
        for _ in $(seq 120); do   # at most a minute; no answer: no controller
            queued=$(timeout 10 squeue -h 2>/dev/null) || break
            [[ -z $queued ]] && break
            sleep 0.5
        done
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
        kill -9 "$pid" 2>/dev/null || true
    done
    if ((status != 0)); then
        for log in "$tmp"/*.log "$tmp"/out/*.out; do
            [[ -f $log ]] && { echo "--- $log"; tail -n 30 "$log"; }
        done
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

# wait_for SECONDS WHAT COMMAND...: COMMAND until it succeeds, or fail saying WHAT.
wait_for() {
    local seconds=$1 what=$2
    shift 2
    local end=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < end)) || { echo "test-slurm: $what did not happen within $seconds s" >&2; exit 1; }
        sleep 0.5
    done
}

# Munge with its own key and socket. Debian's package makes
# /etc/munge/munge.key when it is installed; this key is separate, so the
# system's munge (if any) is neither used nor touched.
mkdir -p "$tmp/munge"
chmod 700 "$tmp/munge"
mungekey --create --keyfile="$tmp/munge/munge.key"
chmod 400 "$tmp/munge/munge.key"
munge_socket=$tmp/munge/munge.socket
munged -F --force --key-file="$tmp/munge/munge.key" --socket="$munge_socket" \
    --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/munged.log" \
    --seed-file="$tmp/munge/munged.seed" 2>>"$tmp/munged.log" &
pids+=($!)
wait_for 20 "munged's socket $munge_socket appearing" test -S "$munge_socket"

# Two ports of this run's own (LUMITONE_SLURM_PORT and the next, or the
# first free pair from one this process's number picks), so that it meets
# no other cluster here: CI and a developer may run this suite side by side.
port=$(python3 - "${LUMITONE_SLURM_PORT:-$((20000 + ($$ % 2000) * 2))}" <<'EOF'
import socket
import sys

first = int(sys.argv[1])
for port in range(first, min(first + 1000, 65534), 2):
    try:
        for number in (port, port + 1):
            with socket.socket() as s:
                s.bind(("", number))
    except OSError:
        continue
    print(port)
    break
else:
    sys.exit("test-slurm: no two free ports from %d on" % first)
EOF
)
node=$(hostname -s)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/out"
export SLURM_CONF=$tmp/slurm.conf
# The node and the controller on loopback: a machine whose own host name
# does not resolve (a fresh root without it in /etc/hosts) still runs it.
cat > "$SLURM_CONF" <<EOF
ClusterName=lumitone-test
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$munge_socket,cred_expire=5
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
# A requeued task waits until its credential has expired (120 s by default, 5
# the least) and then for a scheduling pass (every 60 s by default).
SchedulerParameters=sched_interval=1
ReturnToService=2
MpiDefault=none
MailProg=/bin/true
KillWait=30
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
# 8 CPUs whatever the machine has, so that the four tasks of 2 CPUs run at
# once also on a machine of 2 cores (where they share them), and the node is
# not drained for having fewer than its configuration says.
SlurmdParameters=config_overrides
NodeName=$node NodeAddr=127.0.0.1 CPUs=8 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
# slurmd starts its cgroup plugin even with the plugins above, and its
# default (autodetect) gives up where no cgroup filesystem is mounted (a
# chroot); the v1 plugin touches none until a cgroup plugin asks it to, so
# it starts there as well as on cgroup v1 and v2 machines.
printf 'CgroupPlugin=cgroup/v1\n' > "$tmp/cgroup.conf"
# In the foreground (-D), so that their PIDs are this script's to end; they
# log to their files (and, in the foreground, to stderr too).
slurmctld -D -c -f "$SLURM_CONF" 2>/dev/null &
pids+=($!)
slurmd -D -f "$SLURM_CONF" 2>/dev/null &
pids+=($!)
# Slurm's commands give up after its MessageTimeout (10 s); timeout bounds
# them even so.
idle() { [[ $(timeout 20 sinfo -h -N -o %t 2>/dev/null) == idle ]]; }
wait_for 60 "the node $node becoming idle in sinfo" idle

job_script=$root/tests/cluster/job.sh
# submit OUTPUT [CPUS-PER-TASK]: the array's job id.
submit() {
    timeout 30 sbatch --parsable --array=0-3 ${2:+--cpus-per-task=$2} \
        --output="$tmp/out/%A_%a.out" "$job_script" "$tmp/in" "$1" "$tmp/reports"
}
# finished JOB: no task of JOB is queued or running any more.
finished() { local queued; queued=$(timeout 20 squeue -h -j "$1") && [[ -z $queued ]]; }
state() { timeout 20 squeue -h -j "$1" -o %t; }
# lines FILE N: FILE has at least N lines.
lines() { [[ -f $1 && $(wc -l < "$1") -ge $2 ]]; }
fail() { echo "test-slurm: FAILED: $*" >&2; exit 1; }

cluster make "$tmp/in"
mkdir -p "$tmp/reports"

echo "test-slurm: a job array of 4 tasks over the tree"
started=$SECONDS
job=$(submit "$tmp/converted" 2)
wait_for 600 "job array $job finishing" finished "$job"
echo "test-slurm: job array $job took $((SECONDS - started)) s"
first=("$tmp/reports/report-$job-"{0,1,2,3}-0.jsonl)
cluster check "$tmp/in" "$tmp/converted" "${first[@]}"

echo "test-slurm: tasks of 1 CPU; task 1 requeued and task 2 cancelled in the middle, task 2 rerun alone"
started=$SECONDS
job=$(submit "$tmp/resumed")
# Beside it: the obvious rerun of task 2, an array of that one task, which
# must be refused rather than take the whole tree; and what a task of 1 CPU
# would start, on a node that does not confine tasks to their CPUs.
refused=$(timeout 30 sbatch --parsable --array=2 --output="$tmp/out/%A_%a.out" \
    "$job_script" "$tmp/in" "$tmp/refused" "$tmp/reports")
dry=$(timeout 30 sbatch --parsable --output="$tmp/out/%j.out" \
    --wrap "exec '$LUMITONE_BATCH' --dry-run -r '$tmp/in' --output '$tmp/dry'")
requeued=$tmp/reports/report-$job-1-0.jsonl cancelled=$tmp/reports/report-$job-2-0.jsonl
wait_for 300 "task 1 of job array $job converting 3 files" lines "$requeued" 3
wait_for 300 "task 2 of job array $job converting 3 files" lines "$cancelled" 3
timeout 30 scontrol requeue "${job}_1"
timeout 30 scancel "${job}_2"
wait_for 120 "task 2 of job array $job ending after the cancel" finished "${job}_2"
requeued_pending() { [[ $(state "${job}_1") == PD ]]; }
wait_for 120 "task 1 of job array $job pending after the requeue" requeued_pending
cp "$requeued" "$tmp/requeued.kept"
cp "$cancelled" "$tmp/cancelled.kept"
cluster stopped "$tmp/resumed" "$requeued" "$cancelled"
# The documented rerun of one task, while the others still run.
rerun=$(timeout 30 sbatch --parsable --array=2 --output="$tmp/out/%A_%a.out" \
    "$job_script" "$tmp/in" "$tmp/resumed" "$tmp/reports" 2/4)
wait_for 300 "job array $job finishing after the requeue" finished "$job"
wait_for 300 "the rerun $rerun of task 2 finishing" finished "$rerun"
echo "test-slurm: the tasks, the requeue and the rerun took $((SECONDS - started)) s"
cluster reruns "$tmp/in" "$tmp/resumed" --shares "${first[@]}" \
    --reports "$tmp/reports/report-$job-"{0,3}-0.jsonl "$requeued" "$cancelled" \
    "$tmp/reports/report-$job-1-1.jsonl" "$tmp/reports/report-$rerun-2-0.jsonl" \
    --kept "$tmp/requeued.kept=$requeued" "$tmp/cancelled.kept=$cancelled" \
    --share "1=$tmp/reports/report-$job-1-1.jsonl" "2=$tmp/reports/report-$rerun-2-0.jsonl"

wait_for 60 "the refused array $refused ending" finished "$refused"
refusal=$tmp/out/${refused}_2.out
grep -q -- "--shard auto: this job array has the one task 2" "$refusal" &&
    grep -q "scontrol requeue" "$refusal" && grep -q -- "--shard 2/N" "$refusal" ||
    fail "sbatch --array=2 was not refused with the ways out: $(cat "$refusal")"
timeout 20 scontrol show job "$refused" | grep -q "ExitCode=2:0" ||
    fail "the refused array $refused did not exit with status 2"
[[ ! -e $tmp/refused ]] && ! compgen -G "$tmp/reports/report-$refused-*" >/dev/null ||
    fail "the refused array $refused wrote outputs or a report"
echo "test-slurm: an array of one task was refused: $(tail -n 1 "$refusal")"

wait_for 60 "the dry run $dry ending" finished "$dry"
workers=$(tail -n 1 "$tmp/out/$dry.out")
[[ $workers == *"1 worker (1 CPU usable: Slurm's allocation on this node (SLURM_CPUS_ON_NODE))" ]] ||
    fail "a task of 1 CPU would start: $workers"
echo "test-slurm: a task of 1 CPU starts 1 GIMP: $workers"
echo "test-slurm: passed in $SECONDS s"
