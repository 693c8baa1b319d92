// The process floor of the lab benchmark: a dynamically linked program, built with the product's
// flags, that does nothing. Its start costs what every dynamically linked start costs in the VM
// (the loader, relocations, and under TCG the translation of code that address randomisation
// moves on every run), which a static floor program does not pay.
int main() {
    return 0;
}
