// Keeps the test kit a valid library while tests/common is empty.
