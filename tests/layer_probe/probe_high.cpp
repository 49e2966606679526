// The upper library of the layer check's own test.
int probe_high() {
    return 1;
}
