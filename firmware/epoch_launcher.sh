#!/bin/sh
# Compiler launcher: runs the compile with SOURCE_DATE_EPOCH read from the
# file the build wrote at its start (first argument).
epoch_file=$1
shift
SOURCE_DATE_EPOCH=$(cat "$epoch_file")
export SOURCE_DATE_EPOCH
exec "$@"
