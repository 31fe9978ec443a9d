// Test-only methods, linked into velt-host-core-testing only.
