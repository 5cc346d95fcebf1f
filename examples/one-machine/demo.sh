#!/bin/sh
# The demo job's program: it writes who runs it and with which arguments.
echo "user: $(id -un)"
echo "arguments: $*"
