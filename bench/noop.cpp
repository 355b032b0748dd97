// The floor of a whole run: a program that does nothing, linked statically.
int main() {
    return 0;
}
