// Command functions of the widget dialog program: one per command word, each showing one
// window and writing the result line last on standard output.
#pragma once

int qtTestPass(int argc, char** argv);
int qtTestChPass(int argc, char** argv);
int qtSelectFile(int argc, char** argv);
int qtSelectPath(int argc, char** argv);
int qtSelectCert(int argc, char** argv);
int qtTestSelect(int argc, char** argv);
int qtTestGenerateTAC(int argc, char** argv);
int qtTestDeviceDetect(int argc, char** argv);
int qtTestCaptcha(int argc, char** argv);
int qtSelectCertYarl(int argc, char** argv);
int qtOstrelTouchDetect(int argc, char** argv);

// Runs the command that argv[1] names (exact letter case); 0 and nothing written for none.
int runCommand(int argc, char** argv);
