// The lower library of the layer check's own test: it calls up, which the check must report.
int probe_high();
int probe_low() {
    return probe_high() + 1;
}
