#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One task of a Slurm job array: its share of the tree, resumable, reported.
# Submitted by scripts/test-slurm.sh as
#   sbatch --array=0-3 --cpus-per-task=2 job.sh INPUT OUTPUT REPORTS
# and one task of it rerun alone as
#   sbatch --array=2 job.sh INPUT OUTPUT REPORTS 2/4
# (docs/batch.md shows both). Each task converts the files of shard
# SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT (or the share given), skips
# outputs that an earlier run finished, starts as many GIMPs as it has CPUs
# and writes its own report; the restart count in the report's name keeps
# the report of a requeued task's earlier run.
#SBATCH --job-name=lumitone
#SBATCH --time=00:30:00
set -euo pipefail
input=$1 output=$2 reports=$3 shard=${4:-auto}
exec "${LUMITONE_BATCH:-lumitone-batch}" --recursive --skip-existing --shard "$shard" \
    --report "$reports/report-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}-${SLURM_RESTART_COUNT:-0}.jsonl" \
    "$input" --output "$output"
