#!/bin/bash
# One task of a Slurm job array: its share of the tree, resumable, reported.
# Submitted by scripts/test-slurm.sh as
#   sbatch --array=0-3 --cpus-per-task=2 job.sh INPUT OUTPUT REPORTS
# (docs/batch.md shows it). Each task converts the files of shard
# SLURM_ARRAY_TASK_ID of SLURM_ARRAY_TASK_COUNT, skips outputs that an
# earlier run finished, starts SLURM_CPUS_PER_TASK GIMPs and writes its own
# report; a resubmitted array converts only what is left.
#SBATCH --job-name=lumitone
#SBATCH --time=00:30:00
set -euo pipefail
input=$1 output=$2 reports=$3
exec "${LUMITONE_BATCH:-lumitone-batch}" --recursive --skip-existing --shard auto \
    --report "$reports/report-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}.jsonl" \
    "$input" --output "$output"
