// The one source of the object libraries that compile the test programs' precompiled headers.
