// Placeholder bodies while the compilation context is written.
#include "codegen/parse_context.h"

void kavrel3ExprListCheckLength(Parse *parse, ExprList *list, const char *what) {}
void kavrel3ErrorMsg(Parse *parse, const char *format, ...) {}
void kavrel3ErrorClear(Parse *parse) {}
void kavrel3BeginParse(Parse *parse, int explainMode) {}
void kavrel3FinishCoding(Parse *parse) {}
void kavrel3NestedParse(Parse *parse, const char *format, ...) {}
Vdbe *kavrel3GetVdbe(Parse *parse) { return nullptr; }
void kavrel3TableLock(Parse *parse, int database, int rootPage, u8 exclusive, const char *tableName) {}
void kavrel3CodeVerifySchema(Parse *parse, int database) {}
void kavrel3BeginWriteOperation(Parse *parse, int needStatement, int database) {}
int kavrel3GetTempReg(Parse *parse) { return 0; }
void kavrel3ReleaseTempReg(Parse *parse, int reg) {}
int kavrel3GetTempRange(Parse *parse, int n) { return 0; }
void kavrel3ReleaseTempRange(Parse *parse, int first, int n) {}
