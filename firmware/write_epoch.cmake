# Writes the current time (seconds since 1970, UTC) to OUT: the build time
# of a firmware built without a fixed SOURCE_DATE_EPOCH.
string(TIMESTAMP now "%s" UTC)
file(WRITE "${OUT}" "${now}\n")
