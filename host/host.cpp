// The host platform around the driver; its pieces live in the files beside this one.
