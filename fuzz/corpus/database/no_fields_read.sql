CREATE TABLE "Stock" ("Code" CHAR(6), "Name" CHAR(20), "Příjem" REAL, "Valid" BOOLEAN, "_run" INTEGER, "Tinput_rec" INTEGER);
CREATE INDEX "Stock:" ON "Stock" ("Code");
CREATE INDEX "Stock:byname" ON "Stock" ("Name", "Code");
INSERT INTO "Stock" ("Code", "Name", "Příjem", "Valid") VALUES ('A1', 'Šroub', 12.5, 1), ('B22', NULL, -3, 0), (NULL, NULL, NULL, NULL);
CREATE TABLE "Log" ("Line" char ( 40 ));
