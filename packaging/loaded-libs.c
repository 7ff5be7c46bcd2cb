/* Never run: its only use is the list of libraries it is linked with. */
int main(void) { return 0; }
