-- Empty per-user database. The program runs this script into a new, keyed
-- User.dat and then brings the schema up to date from the DataVer row below.
CREATE TABLE Users (
  NUV integer NOT NULL PRIMARY KEY,
  Alias varchar(128),
  Passwd varchar(64),
  SavePasswd boolean NOT NULL DEFAULT 1,
  PrimaryNumber varchar(32)
);
CREATE TABLE AppParam (
  ParamName varchar(64) NOT NULL PRIMARY KEY,
  ParamValue varchar(255)
);
CREATE TABLE Contacts (
  ContactID integer PRIMARY KEY AUTOINCREMENT,
  UserID integer,
  AliasKey varchar(64),
  IsFriend boolean NOT NULL DEFAULT 0,
  FriendGroup integer,
  ContactGroup integer,
  FirstName varchar(64),
  LastName varchar(64),
  Alias varchar(128),
  Country varchar(64),
  State varchar(64),
  Address varchar(255),
  PostCode varchar(16),
  APhone varchar(32),
  MPhone varchar(32),
  CPhone varchar(32),
  HPhone varchar(32),
  FaxNumber varchar(32),
  EMail varchar(128),
  HomePage varchar(255),
  CompanyName varchar(128),
  DeptName varchar(64),
  HeadShip varchar(64),
  Remark text,
  DisplayAs varchar(128),
  OwnerNuv integer
);
CREATE TABLE ContactGroup (
  GroupID integer NOT NULL,
  Caption varchar(64)
);
CREATE TABLE FriendGroup (
  GroupID integer NOT NULL,
  Caption varchar(64)
);
INSERT INTO AppParam (ParamName, ParamValue) VALUES ('DataVer', '1.2');
