// A dangling else with no precedence: the generator must refuse it.
%token END IF THEN ELSE ID.
s ::= stmt.
stmt ::= IF ID THEN stmt.
stmt ::= IF ID THEN stmt ELSE stmt.
stmt ::= ID.
